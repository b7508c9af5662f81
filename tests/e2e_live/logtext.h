// Reading the analyser's log back: log lines, the plain fatal line, and the text forms of
// durations, timestamps and reals in flow reports (lines of a text: testsupport::SplitLines).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace livetest {

// One line of the levelled log as written when standard error is not a terminal:
// time="<RFC 3339 at whole seconds>" level=<word> [msg=<bare or quoted value>].
struct LogLine {
  std::string time;
  std::string level;
  std::string msg;  // unquoted
};
std::optional<LogLine> ParseLogLine(const std::string& line);

// The plain fatal line: "YYYY/MM/DD HH:MM:SS <message>"; returns the message.
std::optional<std::string> ParseFatalLine(const std::string& line);

// A duration in its text form (0s, 999ns, 1.5µs, 12.345678ms, 2m3.5s, ...), in nanoseconds.
std::optional<int64_t> ParseDuration(const std::string& text);

// A timestamp "2023-04-05 08:20:30.123456 +0000 UTC": nanoseconds since the epoch, and the
// number of fraction digits shown.
struct ParsedTime {
  int64_t unixNanos = 0;
  int fractionDigits = 0;
  std::string zone;  // offset and abbreviation, "+0000 UTC"
};
std::optional<ParsedTime> ParseTimestamp(const std::string& text);

// A real in its text form (15, 0.25, 1.5e+06, +Inf, NaN).
std::optional<double> ParseReal(const std::string& text);

}  // namespace livetest
