#include "pkg/packetAnalyzer/reporter.h"

#include <new>
#include <utility>

#include "pkg/outOfMemory/outOfMemory.h"

namespace packetAnalyzer {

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

std::optional<CheckpointSnapshot> Reporter::TakeWritten() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<CheckpointSnapshot> s = std::move(written_);
  written_.reset();
  return s;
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
      if (auto err = WriteCheckpoint(*job, model_)) SaveFailed(*err);
    } catch (const std::bad_alloc&) {
      // The counts of the checkpoint, as the analyser would have written them had it run
      // out of memory writing the outputs itself.
      outOfMemory::EndAfter(job->flows, job->packets);
    }
    if (!job->keepForNext) job.reset();  // no checkpoint can follow: freed at once
    {
      std::lock_guard<std::mutex> lock(mu_);
      written_ = std::move(job);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

}  // namespace packetAnalyzer
