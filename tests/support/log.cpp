#include <regex>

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

}  // namespace testsupport
