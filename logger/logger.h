// The process-wide levelled logger (threshold info) and the plain fatal line.
//
// A message is made from the operands of a call: their text forms are concatenated, and a
// single blank goes between two neighbouring operands only when neither of them is a text.
// Texts are std::string, std::string_view, const char* and character arrays; booleans,
// integers, reals, timepoint::Duration, timepoint::Timestamp and logger::ErrorText are not.
//
// Lines go to standard error, each formatted completely and written with one write under
// the logger's lock. Whether standard error is a terminal is decided at the first line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "textform/textform.h"
#include "timepoint/timepoint.h"

namespace logger {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// An error value: prints as its message text, but is not a text for the blank rule.
struct ErrorText {
  std::string text;
};

namespace detail {

template <class T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;

// Appends one operand; prevNonText tells whether the previous operand was not a text.
template <class T>
void AppendOperand(std::string& out, bool& first, bool& prevNonText, const T& v) {
  constexpr bool text = kIsText<T>;
  if (!first && !text && prevNonText) out.push_back(' ');
  first = false;
  prevNonText = !text;
  if constexpr (text) {
    out.append(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    textform::AppendBool(out, v);
  } else if constexpr (std::is_integral_v<T>) {
    textform::AppendInt(out, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    textform::AppendReal(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, timepoint::Duration>) {
    textform::AppendDuration(out, v.ns);
  } else if constexpr (std::is_same_v<T, timepoint::Timestamp>) {
    textform::AppendTimestamp(out, v);
  } else if constexpr (std::is_same_v<T, ErrorText>) {
    out.append(v.text);
  } else {
    static_assert(!sizeof(T), "no text form for this operand");
  }
}

// A per-thread message buffer, emptied, for the logging calls (no allocation per call once it
// has grown).
std::string& MessageBuffer();

}  // namespace detail

// Builds the message of a call into out (appending).
template <class... Args>
void AppendMessage(std::string& out, const Args&... args) {
  [[maybe_unused]] bool first = true;
  [[maybe_unused]] bool prevNonText = false;
  (detail::AppendOperand(out, first, prevNonText, args), ...);
}

template <class... Args>
std::string Message(const Args&... args) {
  std::string out;
  AppendMessage(out, args...);
  return out;
}

// Formats one line for the level and message in the current layout and appends it to out.
void AppendLine(std::string& out, Level level, std::string_view message);

// While one lives, the lines this thread makes carry the time read when it was made, not a
// time read per line: for a short run of lines made together (a flow's report), which then
// read the clock once. Lines stay in time order. Holds nest; the outermost one's time counts.
class TimeHold {
 public:
  TimeHold();
  ~TimeHold();
  TimeHold(const TimeHold&) = delete;
  TimeHold& operator=(const TimeHold&) = delete;
};

// The start of many messages (a report's label and its separator), with its part of the plain
// layout's line made once. A line whose message is the start followed by other text is the
// same as with the whole message, but the start's bytes are not checked and quoted again.
class MessageStart {
 public:
  explicit MessageStart(std::string_view text);
  std::string_view Text() const { return text_; }
  // " msg=" with the opening quote and the start quoted, when the start alone decides that the
  // message is quoted (it holds a byte that needs quotes) and quotes the same in front of any
  // text (it is ASCII); empty otherwise.
  std::string_view QuotedOpening() const { return quotedOpening_; }

 private:
  std::string text_;
  std::string quotedOpening_;
};

// AppendLine for the message start.Text() + rest.
void AppendLine(std::string& out, Level level, const MessageStart& start, std::string_view rest);

// AppendLine for the message start.Text() + rest, where no byte of rest needs an escape inside
// the quotes (printable ASCII but the double quote and the backslash, and printable UTF-8
// characters), so rest is copied as it is: the text forms of numbers and durations.
void AppendLineVerbatim(std::string& out, Level level, const MessageStart& start,
                        std::string_view rest);

// Writes whole lines (one or more, already formatted by AppendLine) with one write under the
// logger's lock.
void WriteLines(std::string_view lines);

// The error number of the first write of log lines that failed (a full disk, a closed or
// broken standard error), 0 while every write has succeeded. The lines of a failed write are
// lost; the run goes on, and ends with a failure status.
int FirstWriteError();

// Logs one line at the level, if the level passes the threshold (info): debug and trace
// lines are dropped. Every level only writes its line; none ends the process (that is
// FatalMessage's job).
void Log(Level level, std::string_view message);

template <class... Args>
void Info(const Args&... args) {
  std::string& m = detail::MessageBuffer();
  AppendMessage(m, args...);
  Log(Level::Info, m);
}

template <class... Args>
void Error(const Args&... args) {
  std::string& m = detail::MessageBuffer();
  AppendMessage(m, args...);
  Log(Level::Error, m);
}

// Collects many lines and writes them together: every line stays whole, and a reader of the
// log never sees lines of two tasks mixed. Flushed when it holds about 64 KiB, on Flush and
// when it is destroyed.
class Batch {
 public:
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() { Flush(); }

  template <class... Args>
  void Info(const Args&... args) {
    message_.clear();
    AppendMessage(message_, args...);
    AppendLine(buffer_, Level::Info, message_);
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  // The same line as Info(start.Text(), args...).
  template <class... Args>
  void Info(const MessageStart& start, const Args&... args) {
    message_.clear();
    [[maybe_unused]] bool first = false;
    [[maybe_unused]] bool prevNonText = false;  // the start is a text
    (detail::AppendOperand(message_, first, prevNonText, args), ...);
    AppendLine(buffer_, Level::Info, start, message_);
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  // The same line as Info(start, v) for an integer, a real or a duration, whose text forms
  // need no escape inside the quotes.
  template <class T>
  void InfoNumber(const MessageStart& start, const T& v) {
    static_assert(std::is_arithmetic_v<T> || std::is_same_v<T, timepoint::Duration>);
    message_.clear();
    [[maybe_unused]] bool first = false;
    [[maybe_unused]] bool prevNonText = false;  // the start is a text
    detail::AppendOperand(message_, first, prevNonText, v);
    AppendLineVerbatim(buffer_, Level::Info, start, message_);
    if (buffer_.size() >= kFlushBytes) Flush();
  }
  void Flush();

 private:
  static constexpr size_t kFlushBytes = size_t{64} * 1024;
  std::string message_;
  std::string buffer_;
};

// The plain fatal line: "YYYY/MM/DD HH:MM:SS message" and a line feed (unless the message
// ends with one) on standard error, then the process ends at once with status 1. It allocates
// nothing, so it also reports a failed allocation (Fatal, which builds its message, may not).
[[noreturn]] void FatalMessage(std::string_view message);

template <class... Args>
[[noreturn]] void Fatal(const Args&... args) {
  FatalMessage(Message(args...));
}

// For tests: send lines to another descriptor, and force the terminal decision.
void SetOutputForTesting(int fd);
void SetTerminalForTesting(bool terminal);

}  // namespace logger
