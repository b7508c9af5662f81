// flowanalyzer-slots: prints the slot table (slots::TableText) for the programs that read the
// analyser's outputs without a copy of the table.
#include <cstdio>
#include <string>

#include "pkg/slots/text.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fprintf(stderr, "usage: %s (no arguments)\n", argv[0]);
    return 2;
  }
  const std::string out = slots::TableText();
  const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
  if (std::fflush(stdout) != 0 || !written) {
    std::perror("flowanalyzer-slots: write");
    return 1;
  }
  return 0;
}
