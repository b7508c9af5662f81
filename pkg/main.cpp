// Entry point of package main; the package's namespace is program (in C++ the name main is
// the entry function's).
#include <csignal>
#include <exception>
#include <new>

#include "logger/logger.h"
#include "pkg/packetCollect.h"

namespace {

std::terminate_handler gDefaultTerminate = nullptr;

// A failed allocation that no thread caught (each thread's own handling is the rule; this is
// the net under it) ends the run with the fatal line, not with an abort and a core. Anything
// else is a fault of the program and keeps the default ending.
[[noreturn]] void Terminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      logger::FatalMessage("out of memory");
    } catch (...) {
    }
  }
  if (gDefaultTerminate != nullptr) gDefaultTerminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  // Over a file-size limit a write fails with "file too large" and the save reports it
  // ("Cannot write to file"); the signal would end the process there instead.
  std::signal(SIGXFSZ, SIG_IGN);
  gDefaultTerminate = std::set_terminate(Terminate);
  program::packetCollect(argc, argv);
  return 0;
}
