// The tests' look at the ring: its counters (the ring names RingProbe its friend), and a wait
// until a condition on them holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "capture/ring.h"

namespace capture {

struct RingProbe {
  // Packets handed to the analyser.
  static uint64_t Published(const Ring& r) { return r.published_.load(); }
  // Every wake-up call made to the analyser (by the reader, the end of the stream or Close).
  static uint32_t AnalyserWakeUps(const Ring& r) { return r.analyserWake_.Calls(); }
  // The analyser has raised its flag to sleep on an empty ring.
  static bool AnalyserAsleep(const Ring& r) { return r.analyserWake_.Sleeping(); }
};

// Whether done() holds within limit, looked at every millisecond.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace capture
