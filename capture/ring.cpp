#include "capture/ring.h"

#include <chrono>

namespace capture {

namespace {

// How long the analyser spins on an empty ring before it goes to sleep, and how many pauses
// it makes between two looks at the clock. A little longer than the reader takes for a
// publish batch, so that an analyser that keeps up with the reader seldom sleeps: each wake-up
// is a system call on the reader's side, which costs more than a packet (much more in a
// virtual machine). A sleeping analyser is woken once per kWakeBatch packets.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr int kPausesPerLook = 32;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Ring::Ring() : slots_(kSlots) {}

// ---- Reader side ----

// The ring is full: makes sure the analyser has everything, then sleeps until it frees room.
// False when the reader is to stop.
bool Ring::WaitForRoom() {
  releasedSeen_ = released_.load(std::memory_order_acquire);
  while (written_ - releasedSeen_ >= kSlots) {
    Publish();
    uint32_t w = producerWake_.load(std::memory_order_seq_cst);
    producerSleeping_.store(true, std::memory_order_seq_cst);
    releasedSeen_ = released_.load(std::memory_order_seq_cst);
    if (written_ - releasedSeen_ >= kSlots && !stopping_.load(std::memory_order_seq_cst)) {
      producerWake_.wait(w, std::memory_order_seq_cst);
      releasedSeen_ = released_.load(std::memory_order_acquire);
    }
    producerSleeping_.store(false, std::memory_order_relaxed);
    if (stopping_.load(std::memory_order_acquire)) return false;
  }
  return true;
}

// Hands the committed packets to the analyser. A sleeping analyser is woken when the
// hand-over is urgent (the reader has nothing more for now, the ring is full, the stream
// ends) or when at least kWakeBatch packets wait for it, so that a fast analyser wakes once
// per batch instead of spinning or sleeping per packet. An urgent call with nothing new wakes
// it only when it still has packets from an earlier batch to take: a reader that retries a
// failing read does not wake it for nothing.
void Ring::PublishPackets(bool urgent) {
  const bool fresh = written_ != publishedLocal_;
  if (fresh) {
    publishedLocal_ = written_;
    // Sequentially consistent, like the analyser's raising of its flag and its look at
    // published_: one of the two sides sees the other.
    published_.store(written_, std::memory_order_seq_cst);
  } else if (!urgent) {
    return;
  }
  if (consumerSleeping_.load(std::memory_order_seq_cst)) {
    // The analyser stores released_ before it raises its flag, so a value seen here is at
    // most the true one: a stale look can only wake it once too often, never miss it.
    const uint64_t waiting = written_ - released_.load(std::memory_order_relaxed);
    if (waiting != 0 && (urgent || waiting >= kWakeBatch)) {
      consumerSleeping_.store(false, std::memory_order_relaxed);
      WakeAnalyser();
    }
  }
  if (fresh && watcherWaiting_.load(std::memory_order_seq_cst)) WakeWatcher();
}

void Ring::EndStream() {
  Publish();
  streamEnded_.store(true, std::memory_order_seq_cst);
  WakeAnalyser();
  WakeWatcher();
}

// ---- Analyser side ----

// Marks every packet before the current one as done with, and wakes the reader when it
// sleeps on a full ring and enough room is free (or always, when force is set). The
// sequentially consistent store and load pair with the reader's raising of its flag and its
// look at released_: one of the two sides sees the other.
void Ring::ReleaseAndWakeReader(bool force) {
  released_.store(taken_, std::memory_order_seq_cst);
  if (!producerSleeping_.load(std::memory_order_seq_cst)) return;
  if (!force) {
    uint64_t queued = published_.load(std::memory_order_acquire) - taken_;
    if (kSlots - queued < kWakeRoom) return;
  }
  producerSleeping_.store(false, std::memory_order_relaxed);
  producerWake_.fetch_add(1, std::memory_order_seq_cst);
  producerWake_.notify_one();
}

// The ring is empty: waits until the reader publishes, the stream ends or the ring is
// closed. False when no packet will come any more.
bool Ring::WaitForPackets() {
  bool spinning = true;
  int pauses = 0;
  std::chrono::steady_clock::time_point spinEnd{};
  for (;;) {
    uint64_t p = published_.load(std::memory_order_acquire);
    if (p != taken_) {
      publishedSeen_ = p;
      return true;
    }
    if (streamEnded_.load(std::memory_order_acquire)) {
      // Everything was published before the end was marked.
      p = published_.load(std::memory_order_acquire);
      if (p == taken_) return false;
      publishedSeen_ = p;
      return true;
    }
    if (closed_.load(std::memory_order_acquire)) return false;
    if (spinning) {
      if (++pauses < kPausesPerLook) {
        CpuRelax();
        continue;
      }
      pauses = 0;
      const auto now = std::chrono::steady_clock::now();
      if (spinEnd == std::chrono::steady_clock::time_point{}) spinEnd = now + kSpinTime;
      if (now < spinEnd) continue;
      spinning = false;
    }
    ReleaseAndWakeReader(true);
    uint32_t w = consumerWake_.load(std::memory_order_seq_cst);
    consumerSleeping_.store(true, std::memory_order_seq_cst);
    if (published_.load(std::memory_order_seq_cst) == taken_ &&
        !streamEnded_.load(std::memory_order_seq_cst) && !closed_.load(std::memory_order_seq_cst)) {
      consumerWake_.wait(w, std::memory_order_seq_cst);
    }
    consumerSleeping_.store(false, std::memory_order_relaxed);
  }
}

const DecodedPacket* Ring::Receive() {
  if (closed_.load(std::memory_order_acquire)) return nullptr;
  if (taken_ != 0) {
    // The previous packet is done with: its slot may be refilled.
    if (taken_ % kReleaseCheck == 0) {
      ReleaseAndWakeReader(false);
    } else {
      released_.store(taken_, std::memory_order_release);
    }
  }
  if (taken_ == publishedSeen_) {
    publishedSeen_ = published_.load(std::memory_order_acquire);
    if (taken_ == publishedSeen_ && !WaitForPackets()) return nullptr;
  }
  const DecodedPacket* p = &slots_[readIndex_].packet;
  if (++readIndex_ == kSlots) readIndex_ = 0;
  ++taken_;
  return p;
}

void Ring::WakeAnalyser() {
  consumerWake_.fetch_add(1, std::memory_order_seq_cst);
  consumerWake_.notify_all();
}

// ---- Any thread ----

void Ring::Stop() {
  stopping_.store(true, std::memory_order_seq_cst);
  producerWake_.fetch_add(1, std::memory_order_seq_cst);
  producerWake_.notify_all();
}

void Ring::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  WakeAnalyser();
}

// The watcher raises its flag before it looks at published_ and streamEnded_, the reader
// stores them before it looks at the flag (all sequentially consistent): either the watcher
// sees the new value, or the reader sees the flag and moves the wake counter on.
void Ring::WaitForPacketAfter(uint64_t count) {
  watcherWaiting_.store(true, std::memory_order_seq_cst);
  for (;;) {
    const uint32_t w = watcherWake_.load(std::memory_order_seq_cst);
    if (published_.load(std::memory_order_seq_cst) > count ||
        streamEnded_.load(std::memory_order_seq_cst)) {
      break;
    }
    watcherWake_.wait(w, std::memory_order_seq_cst);
  }
  watcherWaiting_.store(false, std::memory_order_relaxed);
}

void Ring::WakeWatcher() {
  watcherWake_.fetch_add(1, std::memory_order_seq_cst);
  watcherWake_.notify_all();
}

}  // namespace capture
