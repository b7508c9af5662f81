#include "capture/ring.h"

#include <chrono>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace capture {

namespace {

// How long a side spins before it goes to sleep (the analyser on an empty ring, the reader on
// a full one), and how many pauses it makes between two looks at the clock. A little longer
// than the reader takes for a publish batch and the analyser for a release step, so that two
// sides that keep up with each other seldom sleep: each wake-up is a system call on the other
// side, which costs more than a packet, and in a virtual machine the sleeper's core may take
// longer to come back than the ring holds work for. A sleeping analyser is woken once per
// kWakeBatch packets, a sleeping reader once kWakeRoom slots are free.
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

void Ring::Stop() {
  stopping_.store(true, std::memory_order_seq_cst);
  readerWake_.Call();
}

void Ring::Close() {
  closed_.store(true, std::memory_order_seq_cst);
  analyserWake_.Call();
}

// ---- Reader side ----

// The ring is full: makes sure the analyser has everything, then sleeps until it frees room.
// False when the reader is to stop.
bool RingWriter::WaitForRoom() {
  releasedSeen_ = ring_.released_.load(std::memory_order_acquire);
  if (written_ - releasedSeen_ < kSlots) return true;
  Publish();
  if (SpinForRoom()) return true;
  while (written_ - releasedSeen_ >= kSlots) {
    Publish();
    const uint32_t token = ring_.readerWake_.Arm();
    releasedSeen_ = ring_.released_.load(std::memory_order_seq_cst);
    if (written_ - releasedSeen_ >= kSlots && !ring_.stopping_.load(std::memory_order_seq_cst)) {
      ring_.readerWake_.Sleep(token);
      releasedSeen_ = ring_.released_.load(std::memory_order_acquire);
    }
    ring_.readerWake_.Disarm();
    if (ring_.stopping_.load(std::memory_order_acquire)) return false;
  }
  return true;
}

// The ring is full and everything is handed over: looks at the analyser's progress for a
// while before sleeping. The analyser frees slots every kReleaseCheck packets, so a reader
// that is only a little ahead finds room within microseconds and the analyser has no
// sleeper to wake. True once there is room; false after the spin or when the reader is to
// stop.
bool RingWriter::SpinForRoom() {
  int pauses = 0;
  std::chrono::steady_clock::time_point spinEnd{};
  for (;;) {
    releasedSeen_ = ring_.released_.load(std::memory_order_acquire);
    if (written_ - releasedSeen_ < kSlots) return true;
    if (ring_.stopping_.load(std::memory_order_relaxed)) return false;
    if (++pauses < kPausesPerLook) {
      CpuRelax();
      continue;
    }
    pauses = 0;
    const auto now = std::chrono::steady_clock::now();
    if (spinEnd == std::chrono::steady_clock::time_point{}) spinEnd = now + kSpinTime;
    if (now >= spinEnd) return false;
  }
}

// Hands the committed packets to the analyser. A sleeping analyser is woken when the
// hand-over is urgent (the reader has nothing more for now, the ring is full, the stream
// ends) or when at least kWakeBatch packets wait for it, so that a fast analyser wakes once
// per batch instead of spinning or sleeping per packet. An urgent call with nothing new wakes
// it only when it still has packets from an earlier batch to take: a reader that retries a
// failing read does not wake it for nothing.
void RingWriter::PublishPackets(bool urgent) {
  const bool fresh = written_ != publishedLocal_;
  if (fresh) {
    publishedLocal_ = written_;
#if defined(__x86_64__)
    // The reader may fill its slots with streaming stores, which the count's store does not
    // order by itself.
    _mm_sfence();
#endif
    // Sequentially consistent, like the analyser's raising of its flag and its look at
    // published_: one of the two sides sees the other.
    ring_.published_.store(written_, std::memory_order_seq_cst);
  } else if (!urgent) {
    return;
  }
  if (ring_.analyserWake_.Sleeping()) {
    // The analyser stores released_ before it raises its flag, so a value seen here is at
    // most the true one: a stale look can only wake it once too often, never miss it.
    const uint64_t waiting = written_ - ring_.released_.load(std::memory_order_relaxed);
    if (waiting != 0 && (urgent || waiting >= kWakeBatch)) ring_.analyserWake_.CallSleeper();
  }
  if (fresh && ring_.watcherWake_.Sleeping()) ring_.watcherWake_.Call();
}

void RingWriter::EndStream() {
  Publish();
  ring_.streamEnded_.store(true, std::memory_order_seq_cst);
  ring_.analyserWake_.Call();
  ring_.watcherWake_.Call();
}

// ---- Analyser side ----

// Marks every packet before the current one as done with, and wakes the reader when it
// sleeps on a full ring and enough room is free (or always, when force is set). The
// sequentially consistent store and load pair with the reader's raising of its flag and its
// look at released_: one of the two sides sees the other.
void RingReader::ReleaseAndWakeReader(bool force) {
  ring_.released_.store(taken_, std::memory_order_seq_cst);
  if (!ring_.readerWake_.Sleeping()) return;
  if (!force) {
    const uint64_t queued = ring_.published_.load(std::memory_order_acquire) - taken_;
    if (kSlots - queued < kWakeRoom) return;
  }
  ring_.readerWake_.CallSleeper();
}

// The ring is empty: waits until the reader publishes, the stream ends or the ring is
// closed. False when no packet will come any more.
bool RingReader::WaitForPackets() {
  bool spinning = true;
  int pauses = 0;
  std::chrono::steady_clock::time_point spinEnd{};
  for (;;) {
    uint64_t p = ring_.published_.load(std::memory_order_acquire);
    if (p != taken_) {
      publishedSeen_ = p;
      return true;
    }
    if (ring_.streamEnded_.load(std::memory_order_acquire)) {
      // Everything was published before the end was marked.
      p = ring_.published_.load(std::memory_order_acquire);
      if (p == taken_) return false;
      publishedSeen_ = p;
      return true;
    }
    if (ring_.closed_.load(std::memory_order_acquire)) return false;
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
    const uint32_t token = ring_.analyserWake_.Arm();
    if (ring_.published_.load(std::memory_order_seq_cst) == taken_ &&
        !ring_.streamEnded_.load(std::memory_order_seq_cst) &&
        !ring_.closed_.load(std::memory_order_seq_cst)) {
      ring_.analyserWake_.Sleep(token);
    }
    ring_.analyserWake_.Disarm();
  }
}

// Every packet seen published is taken: looks again, and waits when there is still none.
// False when no packet will come any more.
bool RingReader::Refill() {
  publishedSeen_ = ring_.published_.load(std::memory_order_acquire);
  return taken_ != publishedSeen_ || WaitForPackets();
}

}  // namespace capture
