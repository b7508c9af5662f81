// One side's sleep on the packet path without a lock: a flag the sleeper raises and a counter
// it sleeps on. The sleeper takes the counter (Arm), raises the flag, looks once more at what
// it waits for and sleeps only if it still is not there; the other side publishes first and
// looks at the flag after (all sequentially consistent), so that one of the two sees the
// other: either the sleeper sees what was published, or the waker sees the flag and moves the
// counter on, which ends the sleep or keeps it from starting.
#pragma once

#include <atomic>
#include <cstdint>

namespace capture {

class Wake {
 public:
  // ---- The sleeper ----

  // Takes the counter and raises the flag. Look at what you wait for after this.
  uint32_t Arm() {
    const uint32_t token = counter_.load(std::memory_order_seq_cst);
    sleeping_.store(true, std::memory_order_seq_cst);
    return token;
  }
  // Sleeps until the counter moves on from the token (at once when it already has).
  void Sleep(uint32_t token) { counter_.wait(token, std::memory_order_seq_cst); }
  // Lowers the flag again, awake.
  void Disarm() { sleeping_.store(false, std::memory_order_relaxed); }

  // ---- The waker ----

  // Whether the sleeper has raised its flag. Look at it after publishing.
  bool Sleeping() const { return sleeping_.load(std::memory_order_seq_cst); }
  // Moves the counter on and wakes whoever sleeps on it.
  void Call() {
    counter_.fetch_add(1, std::memory_order_seq_cst);
    counter_.notify_all();
  }
  // Lowers the sleeper's flag, so that it is called once for this sleep, and calls it.
  void CallSleeper() {
    sleeping_.store(false, std::memory_order_relaxed);
    Call();
  }

  // The calls made so far (for the tests).
  uint32_t Calls() const { return counter_.load(); }

 private:
  std::atomic<bool> sleeping_{false};
  std::atomic<uint32_t> counter_{0};
};

}  // namespace capture
