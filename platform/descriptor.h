// A file descriptor closed when it goes out of scope (unless released).
#pragma once

#include <unistd.h>

namespace platform {

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over: it is not closed here any more.
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace platform
