/*
 * Captures the logger's output for tests and puts it in a form that can be compared, with the
 * changing times replaced by a fixed T. LogCapture points the logger at a temporary file for its
 * lifetime, and Lines passes the text through the same masking step as MaskTimes. InfoLine and
 * StartLines build expected text in that masked form. The logger's output is one shared setting,
 * so captures must not overlap.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "logger/logger.h"
#include "support/support.h"

namespace testsupport {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated last line is kept as it is
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// Goes line by line because ^ has to match at the start of each line. A line that opens with a
// bare date and time followed by "boom" becomes "FATAL T boom", and a line matching neither
// pattern passes unchanged.
std::string MaskWith(const std::string& log, const std::regex& levelledTime) {
  static const std::regex fatalTime(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, levelledTime)) {
      out += "time=T " + line.substr(static_cast<size_t>(m.length()));
    } else if (std::regex_search(line, m, fatalTime)) {
      out += "FATAL T " + line.substr(static_cast<size_t>(m.length()));
    } else {
      out += line;
    }
    start = end;
  }
  return out;
}

}  // namespace

std::string MaskTimes(const std::string& log) {
  static const std::regex utc(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" )");
  return MaskWith(log, utc);
}

std::string InfoLine(const std::string& message) {
  return "time=T level=info msg=\"" + message + "\"\n";
}

std::vector<std::string> StartMessages(int64_t target, bool live) {
  return {std::string("Live Capture: ") + (live ? "true" : "false"),
          "Target max number packets: " + std::to_string(target), "Start Main method",
          live ? "Live capture of packets." : "Analyzing offline pcap files."};
}

std::string StartLines(int64_t target, bool live) {
  std::string lines;
  for (const std::string& m : StartMessages(target, live)) lines += InfoLine(m);
  return lines;
}

LogCapture::LogCapture(bool terminal) {
  std::string path = (std::filesystem::temp_directory_path() / "flowanalyzer-log-XXXXXX").string();
  fd_ = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("no temporary file " + path);
  ::unlink(path.c_str());
  logger::SetTerminalForTesting(terminal);
  logger::SetOutputForTesting(fd_);
}

LogCapture::~LogCapture() {
  logger::SetOutputForTesting(STDERR_FILENO);
  ::close(fd_);
}

std::string LogCapture::Text() const {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread takes its own offset and leaves the descriptor's position alone, so reading doesn't
    // move where the logger writes next.
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::string LogCapture::Take() {
  std::string all = Text();
  const size_t from = taken_;
  // The whole length is remembered, so the next Take returns only what was logged since.
  taken_ = all.size();
  return all.substr(from);
}

std::vector<std::string> LogCapture::Lines() const {
  // Unlike MaskTimes, which wants a Z, this accepts an offset such as +02:00 as well.
  static const std::regex anyZone(
      R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d)" )re");
  return SplitLines(MaskWith(Text(), anyZone));
}

}  // namespace testsupport
