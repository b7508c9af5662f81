// Capturing the log lines that a piece of code writes, for the tests of the ml package.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logger/logger.h"

namespace mltest {

// Log lines written while f runs, with the levelled non-terminal layout.
template <class F>
std::vector<std::string> CapturedLog(F f) {
  char name[] = "/tmp/mllogXXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  logger::SetTerminalForTesting(false);
  logger::SetOutputForTesting(fd);
  f();
  logger::SetOutputForTesting(2);
  std::string all;
  char buf[65536];
  ssize_t n;
  ::lseek(fd, 0, SEEK_SET);
  while ((n = ::read(fd, buf, sizeof buf)) > 0) all.append(buf, static_cast<size_t>(n));
  ::close(fd);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The part of a line after its time: "level=info msg=...".
inline std::string WithoutTime(const std::string& line) {
  const size_t p = line.find(" level=");
  return p == std::string::npos ? line : line.substr(p + 1);
}

}  // namespace mltest
