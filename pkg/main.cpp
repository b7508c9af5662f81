// Entry point of package main; the package's namespace is program (in C++ the name main is
// the entry function's).
#include <csignal>

#include "pkg/outOfMemory/outOfMemory.h"
#include "pkg/packetCollect.h"

int main(int argc, char** argv) {
  // Over a file-size limit a write fails with "file too large" and the save reports it
  // ("Cannot write to file"); the signal would end the process there instead.
  std::signal(SIGXFSZ, SIG_IGN);
  outOfMemory::InstallHandlers();
  program::packetCollect(argc, argv);
  return 0;
}
