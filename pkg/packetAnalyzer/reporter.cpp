#include "pkg/packetAnalyzer/reporter.h"

#include <atomic>
#include <new>
#include <utility>

#include "logger/logger.h"

namespace packetAnalyzer {

namespace {

// Memory held back for the fatal line of a run that runs out of it: given back first, so
// that writing the line does not fail for want of memory too.
constexpr size_t kOutOfMemoryReserve = size_t{1} << 20;
std::atomic<void*> outOfMemoryReserve{nullptr};

}  // namespace

void ReserveForOutOfMemory() {
  if (outOfMemoryReserve.load() != nullptr) return;
  void* reserve = ::operator new(kOutOfMemoryReserve);
  void* expected = nullptr;
  if (!outOfMemoryReserve.compare_exchange_strong(expected, reserve)) {
    ::operator delete(reserve);
  }
}

void OutOfMemory(size_t flows, int64_t packets) {
  ::operator delete(outOfMemoryReserve.exchange(nullptr));
  logger::Fatal("out of memory after ", flows, " flows (", packets, " packets)");
}

Reporter::Reporter(const ml::Model& model) : model_(model) {
  thread_ = std::thread([this] { Run(); });
}

Reporter::~Reporter() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !busy_; });
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Reporter::Hand(CheckpointSnapshot&& s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    job_.emplace(std::move(s));
    busy_ = true;
  }
  cv_.notify_all();
}

void Reporter::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !busy_; });
}

void Reporter::Run() {
  for (;;) {
    std::optional<CheckpointSnapshot> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return job_.has_value() || stop_; });
      if (!job_) return;
      job = std::move(job_);
      job_.reset();
    }
    try {
      WriteCheckpoint(*job, model_);
    } catch (const std::bad_alloc&) {
      // The counts of the checkpoint, as the analyser would have written them had it run
      // out of memory writing the outputs itself.
      OutOfMemory(job->flows, job->packets);
    }
    job.reset();  // freed before the analyser may take the next snapshot
    {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace packetAnalyzer
