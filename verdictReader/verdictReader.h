// The analyser's verdicts, read from its log and its statistics file as they stream past:
// per judged flow its last report, the checkpoint that judged it, and how often it was judged.
//
// The analyser logs a 51-line report for every flow of 15 or more packets at every checkpoint
// it takes; the first line's message reads "KEY: LABEL P", the others "Label: value". The
// reports of one checkpoint come together, in the order the flows were first seen, so a new
// checkpoint's reports begin where a flow repeats within the current group or where the
// flows' start times step back. The groups are matched to the last checkpoints the run took
// (earlier ones judged no flow).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace verdictReader {

// The message of one log line (key=value pairs, msg last), unquoted; nothing when the line
// has none. The backslash escapes are the log's: \" \\ \a \b \f \n \r \t \v, \xHH (one byte),
// \uHHHH and \UHHHHHHHH (code points, written as UTF-8); any other escaped character stands
// for itself. The message is a view of the line, or of scratch where it had escapes.
std::optional<std::string_view> Message(std::string_view line, std::string& scratch);

// The first line of a flow report: "KEY: Malicious P" or "KEY: Benign P", with a key that
// holds "--" between other characters and a probability text without blanks.
struct Verdict {
  std::string_view key;
  std::string_view label;
  std::string_view probability;
};
std::optional<Verdict> VerdictOf(std::string_view message);

// Nanoseconds of a duration text as a report writes it (1.5s, 921.504ms, 73µs, 1m2s, -3ns).
std::optional<int64_t> DurationNs(std::string_view text);
// ISO 8601 form of a report timestamp: "2019-04-11 17:16:39.743662 +0000 UTC" gives
// "2019-04-11T17:16:39.743662+00:00"; a text of fewer than three blank-separated parts stays.
std::string IsoTime(std::string_view text);
// The instant of an IsoTime text (seconds since the epoch and nanoseconds, so that year 1
// fits as well as year 9999); nothing when it is not one.
struct Instant {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
std::optional<Instant> EpochTime(std::string_view iso);
// Seconds with the digits a nanosecond count needs: 1.5, 0.000001, -2, 0.
std::string SecondsText(int64_t ns);

// One judged flow: its last report and where it stands in the checkpoint groups.
struct Flow {
  std::string key;
  std::string label;
  std::string probability;
  int64_t packets = 0;     // Flow Length of the last report
  int64_t durationNs = 0;  // its Flow Duration
  std::string firstTime;   // its Flow Start Time and Flow Latest Time, in ISO form
  std::string lastTime;
  int64_t verdicts = 0;  // reports of the flow in the log
  // The group of its last report, split at repeats and steps back in time, or at repeats only.
  int64_t groupByTime = -1;
  int64_t groupByRepeat = -1;
  // The statistics file's flowLength and flowDuration (ns), when the flow is in it.
  bool inStatistics = false;
  int64_t statisticsLength = 0;
  int64_t statisticsDurationNs = 0;
};

// Reads the log a line at a time and keeps only what the table needs of each flow.
class Reader {
 public:
  // One line of the log, with or without its line feed.
  // An error text when a report's value cannot be read.
  std::optional<std::string> Line(std::string_view line);
  // A log that ends inside a report: the report goes in with what it had.
  std::optional<std::string> End();

  // The statistics file's row of a flow (the last row of a key counts).
  void Statistics(std::string_view key, int64_t flowLength, int64_t flowDurationNs);

  int64_t Reports() const { return reports_; }
  const std::vector<Flow>& Flows() const { return flows_; }
  int64_t GroupsByTime() const { return groupByTime_ + 1; }
  int64_t GroupsByRepeat() const { return groupByRepeat_ + 1; }

 private:
  std::optional<std::string> Finish();

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::vector<Flow> flows_;
  int64_t reports_ = 0;
  int64_t groupByTime_ = -1;
  int64_t groupByRepeat_ = -1;
  std::optional<Instant> previousStart_;
  // The report being read: its first line's parts and the values of the lines after it.
  bool inReport_ = false;
  int linesLeft_ = 0;
  std::string key_, label_, probability_;
  std::string length_, duration_, start_, latest_;
  bool haveLength_ = false, haveDuration_ = false;
  int64_t lineNumber_ = 0;
  int64_t reportLine_ = 0;
  std::string scratch_;  // an unquoted message
};

// Waits for the word that a file still being written is whole: one line on a descriptor (a
// pipe from whoever runs the writer), or that descriptor's end. The line is kept (the caller
// may pass figures in it).
class Follower {
 public:
  explicit Follower(int signal) : signal_(signal) {}
  bool Whole() const { return whole_; }
  // Returns when the file may have grown: after a short wait, or when the line has come.
  void Wait();
  // The line that said the file is whole, without its line feed; nothing for an end without
  // one.
  std::optional<std::string> Said() const { return line_ ? std::optional(said_) : std::nullopt; }

 private:
  static constexpr int kWaitMs = 20;
  int signal_;
  bool whole_ = false;
  bool line_ = false;
  std::string said_;
};

// Streams the log file ("-": standard input, e.g. a pipe from the analyser as it runs) into the
// reader; an error text naming the file (and line) on failure. With a follower the log is a
// file the analyser still writes: its end is waited for until the follower says it is whole.
std::optional<std::string> ReadLog(const std::string& path, Reader& reader,
                                   Follower* follower = nullptr);
// Streams the statistics file (its header checked) into the reader; a missing file is a run
// that judged nothing.
std::optional<std::string> ReadStatistics(const std::string& path, Reader& reader);

// The checkpoint counts the analyser can take.
extern const std::vector<int64_t> kCheckpointCounts;

// The table: a header, then per judged flow in the order of its first report: flow, src_ip,
// dst_ip, protocol, src_port, dst_port, label, probability, packets, duration_s, first_time,
// last_time, checkpoint, verdicts. checkpoints: the counts the run took, in order; nothing
// when they are not known (a live run: the groups are taken for the first checkpoints).
std::string Header();
void AppendRows(std::string& out, const Reader& reader,
                const std::optional<std::vector<int64_t>>& checkpoints);

// Writes text to path ("-": standard output) through a new file renamed into place.
std::optional<std::string> WriteFile(const std::string& path, std::string_view text);

}  // namespace verdictReader
