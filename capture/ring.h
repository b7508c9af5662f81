// The ring of packet slots between the reader thread and the analyser.
//
// The reader fills a bounded ring of reused packet slots (room for 1000 packets, one cache
// line each: a slot holds the decoded packet, not its bytes) and publishes them in batches;
// the analyser takes them one at a time, in capture order, each fully analysed before the
// next is looked at. The indices are published with release/acquire atomics; a side that has
// to wait (analyser: ring empty, reader: ring full) spins a little, then raises its
// "sleeping" flag and blocks on a wake counter, and the other side only makes the wake-up
// call when it sees that flag, and then only once a batch is ready (or at once, when the
// reader has nothing more for now), so the hand-over of a packet costs no lock and no system
// call.
//
// The ring itself is what the two sides share; each side works through a handle of its own
// that holds its private counters on its own cache line: one thread, the reader, fills it
// through a RingWriter (NextSlot, Commit, Publish, EndStream), one, the analyser, empties it
// through a RingReader (Receive, Taken). Each side that may sleep has a Wake (capture/wake.h);
// the front end's wait for a packet after the analyser's last one (the watcher) is RunEnd's.
// Stop and Close may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/decodedPacket.h"
#include "capture/wake.h"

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
// The analyser frees the slots of the packets it is done with once per this many packets (and
// before it sleeps), looks then whether the reader sleeps, and wakes it when at least
// kWakeRoom slots are free. Freeing in steps keeps the reader, spinning on a full ring, from
// pulling the counter's cache line away from the analyser at every packet.
inline constexpr uint32_t kReleaseCheck = 64;
inline constexpr uint32_t kWakeRoom = 256;
static_assert(kWakeRoom % kReleaseCheck == 0 && kWakeRoom < kSlots && kPublishBatch < kSlots &&
              kWakeBatch < kSlots);

// What the reader and the analyser share: the slots, the published and released counts, the
// flags of the run's end and the three wakes.
class alignas(64) Ring {
 public:
  Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // The reader is to stop: NextSlot returns nullptr from now on, also to a reader asleep on a
  // full ring.
  void Stop();
  // Whether Stop was called.
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Receive returns nullptr from now on; an analyser waiting in it returns at once.
  void Close();

 private:
  // One slot of the ring, on a cache line of its own.
  struct alignas(64) Slot {
    DecodedPacket packet;
  };
  static_assert(sizeof(Slot) == 64);

  friend class RingWriter;
  friend class RingReader;
  friend class RunEnd;      // the watcher: published_, streamEnded_ and its wake
  friend struct RingProbe;  // the tests' look at the counters

  std::vector<Slot> slots_;  // kSlots packets, reused

  // Written by the reader: packets published to the analyser.
  alignas(64) std::atomic<uint64_t> published_{0};
  // Written by the analyser: every packet before this count is done with (its slot is free).
  alignas(64) std::atomic<uint64_t> released_{0};

  // Rarely written flags and the wakes.
  alignas(64) std::atomic<bool> streamEnded_{false};  // set after the last publish
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
  Wake analyserWake_;  // the analyser on an empty ring
  Wake readerWake_;    // the reader on a full ring
  Wake watcherWake_;   // the front end, waiting for a packet after a count (RunEnd)
};

// The reader's side of the ring. One per ring, used by one thread.
class alignas(64) RingWriter {
 public:
  explicit RingWriter(Ring& ring) : ring_(ring), slots_(ring.slots_.data()) {}
  RingWriter(const RingWriter&) = delete;
  RingWriter& operator=(const RingWriter&) = delete;

  // The slot for the next packet, waiting while the ring is full. nullptr once Stop was
  // called.
  DecodedPacket* NextSlot() {
    if (ring_.stopping_.load(std::memory_order_relaxed)) return nullptr;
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
  bool Stopping() const { return ring_.Stopping(); }

 private:
  bool WaitForRoom();
  bool SpinForRoom();
  void PublishPackets(bool urgent);

  Ring& ring_;
  Ring::Slot* slots_;
  uint64_t written_ = 0;         // packets filled, published or not
  uint64_t publishedLocal_ = 0;  // the reader's copy of published_
  uint64_t releasedSeen_ = 0;    // the reader's last look at released_
  uint32_t writeIndex_ = 0;
};

// The analyser's side of the ring. One per ring, used by one thread.
class alignas(64) RingReader {
 public:
  explicit RingReader(Ring& ring) : ring_(ring), slots_(ring.slots_.data()) {}
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  // The next packet, waiting for one when none is ready, or nullptr once no packet will come
  // any more (Close was called, or the stream ended and every packet was taken). The packet
  // stays valid until the next call.
  const DecodedPacket* Receive() {
    if (ring_.closed_.load(std::memory_order_acquire)) return nullptr;
    if (taken_ != 0) {
      // The packets before this one are done with: their slots may be refilled.
      if (taken_ % kReleaseCheck == 0) ReleaseAndWakeReader(false);
    }
    if (taken_ == publishedSeen_ && !Refill()) return nullptr;
    const DecodedPacket* p = &slots_[readIndex_].packet;
    if (++readIndex_ == kSlots) readIndex_ = 0;
    ++taken_;
    return p;
  }
  // Packets Receive has returned.
  uint64_t Taken() const { return taken_; }

 private:
  bool Refill();
  bool WaitForPackets();
  void ReleaseAndWakeReader(bool force);

  Ring& ring_;
  const Ring::Slot* slots_;
  uint64_t taken_ = 0;          // packets returned by Receive
  uint64_t publishedSeen_ = 0;  // the analyser's last look at published_
  uint32_t readIndex_ = 0;
};

}  // namespace capture
