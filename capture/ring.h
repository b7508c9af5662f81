// The ring of packet slots between the reader thread and the analyser.
//
// The reader fills a bounded ring of reused packet slots (room for 1000 packets, one cache
// line each: a slot holds the decoded packet, not its bytes) and publishes them in batches;
// the analyser takes them one at a time, in capture order, each fully analysed before the
// next is looked at. The indices are published with release/acquire atomics; a side that has
// to wait (analyser: ring empty, reader: ring full) raises its "sleeping" flag and blocks on
// a wake counter, and the other side only makes the wake-up call when it sees that flag, and
// then only once a batch is ready (or at once, when the reader has nothing more for now), so
// the hand-over of a packet costs no lock and no system call.
//
// One thread is the reader (NextSlot, Commit, Publish, EndStream), one the analyser (Receive,
// Taken); Stop, Close and WaitForPacketAfter may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/decodedPacket.h"

namespace capture {

// Packets the ring holds beyond the one the analyser is working on.
inline constexpr uint32_t kQueueRoom = 1000;
inline constexpr uint32_t kSlots = kQueueRoom + 1;
// The reader publishes its packets (and looks whether the analyser sleeps) once per batch,
// and at once whenever it has nothing more for now or its next read may wait (a pipe).
inline constexpr uint32_t kPublishBatch = 64;
// A sleeping analyser is woken once this many packets wait for it (or at once when the reader
// has nothing more for now).
inline constexpr uint32_t kWakeBatch = 512;
// The analyser looks whether the reader sleeps once per this many packets, and wakes it when
// at least kWakeRoom slots are free.
inline constexpr uint32_t kReleaseCheck = 64;
inline constexpr uint32_t kWakeRoom = 256;
static_assert(kWakeRoom % kReleaseCheck == 0 && kWakeRoom < kSlots && kPublishBatch < kSlots &&
              kWakeBatch < kSlots);

class alignas(64) Ring {
 public:
  Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // ---- Reader side ----

  // The slot for the next packet, waiting while the ring is full. nullptr once Stop was
  // called.
  DecodedPacket* NextSlot() {
    if (stopping_.load(std::memory_order_relaxed)) return nullptr;
    if (written_ - releasedSeen_ >= kSlots && !WaitForRoom()) return nullptr;
    return &slots_[writeIndex_].packet;
  }
  // The packet in the slot given by NextSlot is complete.
  void Commit() {
    ++written_;
    if (++writeIndex_ == kSlots) writeIndex_ = 0;
    if (written_ - publishedLocal_ >= kPublishBatch) PublishPackets(false);
  }
  // Hands every committed packet to the analyser and wakes it if it sleeps with packets to
  // take. With nothing new, it only looks whether the analyser sleeps.
  void Publish() { PublishPackets(true); }
  // No packet will come any more (publishes what is left first).
  void EndStream();
  // Whether Stop was called.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }

  // ---- Analyser side ----

  // The next packet, waiting for one when none is ready, or nullptr once no packet will come
  // any more (Close was called, or the stream ended and every packet was taken). The packet
  // stays valid until the next call.
  const DecodedPacket* Receive();
  // Packets Receive has returned.
  uint64_t Taken() const { return taken_; }

  // ---- Any thread ----

  // The reader is to stop: NextSlot returns nullptr from now on, also to a reader asleep on a
  // full ring.
  void Stop();
  // Receive returns nullptr from now on; an analyser waiting in it returns at once.
  void Close();
  // Waits until a packet after the first count ones is published, or the stream has ended.
  void WaitForPacketAfter(uint64_t count);

 private:
  // One slot of the ring, on a cache line of its own.
  struct alignas(64) Slot {
    DecodedPacket packet;
  };
  static_assert(sizeof(Slot) == 64);

  bool WaitForRoom();
  void PublishPackets(bool urgent);
  bool WaitForPackets();
  void ReleaseAndWakeReader(bool force);
  void WakeAnalyser();
  void WakeWatcher();

  friend struct RingProbe;  // the tests' look at the counters

  std::vector<Slot> slots_;  // kSlots packets, reused

  // Written by the reader: packets published to the analyser.
  alignas(64) std::atomic<uint64_t> published_{0};
  // Written by the analyser: every packet before this count is done with (its slot is free).
  alignas(64) std::atomic<uint64_t> released_{0};

  // Rarely written flags and wake counters.
  alignas(64) std::atomic<bool> streamEnded_{false};  // set after the last publish
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> consumerSleeping_{false};
  std::atomic<bool> producerSleeping_{false};
  std::atomic<bool> watcherWaiting_{false};  // a thread waits in WaitForPacketAfter
  std::atomic<uint32_t> consumerWake_{0};
  std::atomic<uint32_t> producerWake_{0};
  std::atomic<uint32_t> watcherWake_{0};

  // Reader-private.
  alignas(64) uint64_t written_ = 0;  // packets filled, published or not
  uint64_t publishedLocal_ = 0;       // the reader's copy of published_
  uint64_t releasedSeen_ = 0;         // the reader's last look at released_
  uint32_t writeIndex_ = 0;

  // Analyser-private.
  alignas(64) uint64_t taken_ = 0;  // packets returned by Receive
  uint64_t publishedSeen_ = 0;      // the analyser's last look at published_
  uint32_t readIndex_ = 0;
};

}  // namespace capture
