#include "logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/writeAll.h"
#include "textform/quote.h"

namespace logger {

namespace {

std::mutex gMutex;  // held while a line (or a batch of lines) is written
std::atomic<int> gFd{STDERR_FILENO};
std::atomic<int> gTerminal{-1};        // -1: not decided yet, 0: plain layout, 1: terminal layout
std::atomic<int> gFirstWriteError{0};  // errno of the first failed write of log lines

int64_t MonotonicNs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The program's start, for the elapsed seconds of the terminal layout: taken during static
// initialisation, or by the first line if that comes earlier.
int64_t StartNs() {
  static const int64_t start = MonotonicNs();
  return start;
}
[[maybe_unused]] const int64_t gStartTaken = StartNs();

constexpr std::string_view kLevelWords[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};
constexpr std::string_view kLevelTags[] = {"PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC"};
constexpr std::string_view kLevelColours[] = {"31", "31", "31", "33", "36", "37", "37"};

// The message column of the terminal layout is this many characters wide, counted in
// characters (UTF-8 code points), not bytes.
constexpr size_t kMessageWidth = 44;

bool Terminal() {
  int t = gTerminal.load(std::memory_order_relaxed);
  if (t < 0) {
    int expected = -1;
    const int decided = isatty(gFd.load(std::memory_order_relaxed)) == 1 ? 1 : 0;
    gTerminal.compare_exchange_strong(expected, decided);
    t = gTerminal.load(std::memory_order_relaxed);
  }
  return t == 1;
}

// Out: std::string or FixedText (anything with push_back(char)).
template <class Out>
void AppendTwoDigits(Out& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The local date and time of a second as "YYYY?MM?DD" + between + "HH:MM:SS".
template <class Out>
void AppendLocalDateTime(Out& out, const struct tm& tm, char dateSep, char between) {
  const int year = tm.tm_year + 1900;
  AppendTwoDigits(out, year / 100);
  AppendTwoDigits(out, year % 100);
  out.push_back(dateSep);
  AppendTwoDigits(out, tm.tm_mon + 1);
  out.push_back(dateSep);
  AppendTwoDigits(out, tm.tm_mday);
  out.push_back(between);
  AppendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  AppendTwoDigits(out, tm.tm_sec);
}

// A short text in fixed room, for a line made without allocating.
struct FixedText {
  std::array<char, 32> bytes{};
  size_t size = 0;
  void push_back(char c) {
    if (size < bytes.size()) bytes[size++] = c;
  }
  std::string_view View() const { return {bytes.data(), size}; }
};

// The quoted RFC 3339 time of the current second, formatted once per second per thread.
struct TimeCache {
  time_t sec = -1;
  std::string text;  // "2026-12-22T13:40:11Z" with the quotes
};

thread_local TimeCache tTime;

// The second of CLOCK_REALTIME now, for a line. The coarse clock is not used: it is the
// precise clock as of the kernel's last timekeeping update, and on a loaded virtual machine
// that update was seen to lag by more than 50 ms, which put lines made after a second began
// into the second before.
time_t ReadSecond() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// The clock of this thread's lines while a TimeHold lives on it: the second (and the
// monotonic time, for the terminal layout) read when the outermost hold was made.
struct HeldTime {
  int depth = 0;
  time_t second = 0;
  int64_t monotonicNs = 0;
};
thread_local HeldTime tHeld;

time_t CurrentSecond() { return tHeld.depth > 0 ? tHeld.second : ReadSecond(); }

// The quoted time of the second now (a second of CurrentSecond).
std::string_view QuotedAt(time_t now) {
  TimeCache& c = tTime;
  if (now != c.sec || c.text.empty()) {
    struct tm tm {};
    localtime_r(&now, &tm);
    c.text.clear();
    c.text.push_back('"');
    AppendLocalDateTime(c.text, tm, '-', 'T');
    long minutes = tm.tm_gmtoff / 60;
    if (tm.tm_gmtoff == 0) {
      c.text.push_back('Z');
    } else {
      c.text.push_back(minutes < 0 ? '-' : '+');
      if (minutes < 0) minutes = -minutes;
      AppendTwoDigits(c.text, static_cast<int>(minutes / 60));
      c.text.push_back(':');
      AppendTwoDigits(c.text, static_cast<int>(minutes % 60));
    }
    c.text.push_back('"');
    c.sec = now;
  }
  return c.text;
}

// The start of a plain line, "time=\"...\" level=<word>", for one second and level: the same
// for every line of that second, so made once per second (and level) per thread.
struct LineHeadCache {
  time_t sec = -1;
  Level level = Level::Info;
  std::string text;
};

thread_local LineHeadCache tHead;

std::string_view LineHead(Level level) {
  const time_t now = CurrentSecond();
  LineHeadCache& h = tHead;
  if (now != h.sec || level != h.level || h.text.empty()) {
    h.text.assign("time=");
    h.text.append(QuotedAt(now));
    h.text.append(" level=");
    h.text.append(kLevelWords[static_cast<size_t>(level)]);
    h.sec = now;
    h.level = level;
  }
  return h.text;
}

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

void AppendValue(std::string& out, std::string_view v) {
  for (char c : v) {
    if (!IsBareChar(static_cast<unsigned char>(c))) {
      textform::AppendQuoted(out, v);
      return;
    }
  }
  out.append(v);
}

// Characters (code points) of a text; every byte that is not part of valid UTF-8 counts as
// one character.
size_t CountCharacters(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      uint32_t cp = 0;
      const size_t len = textform::quote_detail::DecodeUtf8(s, i, cp);
      i += len == 0 ? 1 : len;
    }
    ++n;
  }
  return n;
}

void AppendElapsed(std::string& out) {
  const int64_t now = tHeld.depth > 0 ? tHeld.monotonicNs : MonotonicNs();
  const int64_t secs = (now - StartNs()) / 1000000000;
  char buf[24];
  size_t w = sizeof buf;
  auto u = static_cast<uint64_t>(secs < 0 ? 0 : secs);
  do {
    buf[--w] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (size_t digits = sizeof buf - w; digits < 4; ++digits) out.push_back('0');
  out.append(buf + w, sizeof buf - w);
}

}  // namespace

TimeHold::TimeHold() {
  if (tHeld.depth++ == 0) {
    tHeld.second = ReadSecond();
    tHeld.monotonicNs = MonotonicNs();
  }
}

TimeHold::~TimeHold() { --tHeld.depth; }

MessageStart::MessageStart(std::string_view text) : text_(text) {
  bool ascii = true;
  bool bare = true;
  for (char c : text) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    bare = bare && IsBareChar(static_cast<unsigned char>(c));
  }
  if (ascii && !bare) {
    quotedOpening_ = " msg=\"";
    textform::AppendQuotedBody(quotedOpening_, text);
  }
}

void AppendLine(std::string& out, Level level, const MessageStart& start, std::string_view rest) {
  if (start.QuotedOpening().empty() || Terminal()) {
    thread_local std::string message;
    message.assign(start.Text());
    message.append(rest);
    AppendLine(out, level, message);
    return;
  }
  out.append(LineHead(level));
  out.append(start.QuotedOpening());
  textform::AppendQuotedBody(out, rest);
  out.append("\"\n", 2);
}

void AppendLineVerbatim(std::string& out, Level level, const MessageStart& start,
                        std::string_view rest) {
  if (start.QuotedOpening().empty() || Terminal()) {
    AppendLine(out, level, start, rest);
    return;
  }
  out.append(LineHead(level));
  out.append(start.QuotedOpening());
  out.append(rest);
  out.append("\"\n", 2);
}

void AppendLine(std::string& out, Level level, std::string_view message) {
  const auto idx = static_cast<size_t>(level);
  if (Terminal()) {
    out.push_back('\x1b');
    out.push_back('[');
    out.append(kLevelColours[idx]);
    out.push_back('m');
    out.append(kLevelTags[idx]);
    out.append("\x1b[0m[");
    AppendElapsed(out);
    out.append("] ");
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    out.append(message);
    for (size_t n = CountCharacters(message); n < kMessageWidth; ++n) out.push_back(' ');
    out.append(" \n");
    return;
  }
  out.append(LineHead(level));
  if (!message.empty()) {
    out.append(" msg=");
    AppendValue(out, message);
  }
  out.push_back('\n');
}

void WriteLines(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  if (!platform::WriteAll(gFd.load(std::memory_order_relaxed), lines)) {
    // A closed or full standard error: these lines are lost, which the end of the run reports.
    int none = 0;
    gFirstWriteError.compare_exchange_strong(none, errno != 0 ? errno : EIO);
  }
}

int FirstWriteError() { return gFirstWriteError.load(); }

void Log(Level level, std::string_view message) {
  if (level > Level::Info) return;  // the threshold: debug and trace lines are dropped
  thread_local std::string line;
  line.clear();
  AppendLine(line, level, message);
  WriteLines(line);
}

namespace detail {

std::string& MessageBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

}  // namespace detail

void Batch::Flush() {
  WriteLines(buffer_);
  buffer_.clear();
}

void FatalMessage(std::string_view message) {
  // Made without allocating: the line may be the report of an allocation that failed.
  FixedText stamp;
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  AppendLocalDateTime(stamp, tm, '/', ' ');
  stamp.push_back(' ');
  const bool lineFeed = message.empty() || message.back() != '\n';
  {
    // Taken so that the line never lands inside another task's line; never released.
    gMutex.lock();
    const int fd = gFd.load(std::memory_order_relaxed);
    (void)(platform::WriteAll(fd, stamp.View()) && platform::WriteAll(fd, message) &&
           (!lineFeed || platform::WriteAll(fd, "\n")));
  }
  _exit(1);
}

void SetOutputForTesting(int fd) {
  std::lock_guard<std::mutex> lock(gMutex);
  gFd.store(fd);
}

void SetTerminalForTesting(bool terminal) { gTerminal.store(terminal ? 1 : 0); }

}  // namespace logger
