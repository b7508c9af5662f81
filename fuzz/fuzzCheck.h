// What every fuzz target uses: the check that ends the run on a broken invariant, the mark
// of a plain model's functions, and a quiet logger.
#pragma once

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

// A plain model is no part of what is fuzzed: no coverage feedback, no cost of tracing it.
#define PLAIN __attribute__((no_sanitize("coverage")))

namespace fuzzcheck {

inline void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Log lines go nowhere, laid out as for a file.
inline void QuietLogger() {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull >= 0) logger::SetOutputForTesting(devNull);
  logger::SetTerminalForTesting(false);
}

}  // namespace fuzzcheck
