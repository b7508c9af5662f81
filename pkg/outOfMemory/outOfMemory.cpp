#include "pkg/outOfMemory/outOfMemory.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>

#include "logger/logger.h"

namespace outOfMemory {

namespace {

constexpr size_t kReserveBytes = size_t{1} << 20;
std::atomic<void*> reserve{nullptr};

// The front end's stage line; null on every other thread, where a failed allocation throws
// std::bad_alloc as usual (the analyser reports its own, with how far the run got).
thread_local const char* tStageLine = nullptr;

std::terminate_handler defaultTerminate = nullptr;

// On the front end's thread the run ends at once with the fatal line. No exception is made
// (there may be no memory for one) and nothing unwinds past the running threads.
void OnFailedAllocation() {
  if (tStageLine != nullptr) End(tStageLine);
  throw std::bad_alloc();
}

// A failed allocation that no thread caught (each thread's own handling is the rule; this is
// the net under it) ends the run with the fatal line, not with an abort and a core. Anything
// else is a fault of the program and keeps the default ending.
[[noreturn]] void OnTerminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      End(kUncaught);
    } catch (...) {
    }
  }
  if (defaultTerminate != nullptr) defaultTerminate();
  std::abort();
}

void GiveBackReserve() { ::operator delete(reserve.exchange(nullptr)); }

}  // namespace

void InstallHandlers() {
  std::set_new_handler(OnFailedAllocation);
  defaultTerminate = std::set_terminate(OnTerminate);
}

void Stage(const char* line) { tStageLine = line; }

void Reserve() {
  if (reserve.load() != nullptr) return;
  void* held = ::operator new(kReserveBytes);
  void* expected = nullptr;
  if (!reserve.compare_exchange_strong(expected, held)) ::operator delete(held);
}

void End(std::string_view line) {
  GiveBackReserve();
  logger::FatalMessage(line);
}

void EndAfter(size_t flows, int64_t packets) {
  GiveBackReserve();
  logger::Fatal("out of memory after ", flows, " flows (", packets, " packets)");
}

bool RoomForAThread() {
  size_t stack = 0;
  size_t guard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) != 0) return true;
  pthread_attr_getstacksize(&attr, &stack);
  pthread_attr_getguardsize(&attr, &guard);
  pthread_attr_destroy(&attr);
  // The thread library maps a stack like this: only the address space is taken.
  void* p =
      mmap(nullptr, stack + guard, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, stack + guard);
  return true;
}

void ThreadFailed(std::string_view what) {
  if (!RoomForAThread()) End(tStageLine != nullptr ? tStageLine : kUncaught);
  logger::FatalMessage(what);
}

}  // namespace outOfMemory
