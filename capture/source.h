// The packet source and the front end's side of the channel.
//
// The reader thread reads packets from an open libpcap handle, copies and decodes each one
// once into a slot of a ring of reused packets, and publishes the slots in batches. The
// analyser takes them through Channel::Receive. The indices are published with
// release/acquire atomics; a side that has to wait (analyser: ring empty, reader: ring full)
// raises its "sleeping" flag and blocks on a wake counter, and the other side only makes the
// wake-up call when it sees that flag, and then only once a batch is ready (or at once, when
// libpcap has nothing more for now), so the hand-over of a packet costs no lock and no system
// call.
//
// The front end (main thread) only waits for the end of the run, which is one of:
//   - the analyser's stop signal (SendDone), followed by a packet beyond the analyser's last
//     one in the ring, or by the end of the stream;
//   - the analyser's return without the stop signal (it has drained the ring after the end of
//     the stream);
//   - the analyser's failure at start-up.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/channel.h"
#include "decoder/decoder.h"
#include "textform/textform.h"

namespace capture {

// Packets the ring holds beyond the one the analyser is working on.
inline constexpr uint32_t kQueueRoom = 1000;
inline constexpr uint32_t kSlots = kQueueRoom + 1;
// The reader publishes its packets (and looks whether the analyser sleeps) once per batch,
// and at once whenever libpcap has nothing more for it.
inline constexpr uint32_t kPublishBatch = 64;
// A sleeping analyser is woken once this many packets wait for it (or at once when libpcap has
// nothing more for now).
inline constexpr uint32_t kWakeBatch = 512;
// The analyser looks whether the reader sleeps once per this many packets, and wakes it when
// at least kWakeRoom slots are free.
inline constexpr uint32_t kReleaseCheck = 64;
inline constexpr uint32_t kWakeRoom = 256;
static_assert(kWakeRoom % kReleaseCheck == 0 && kWakeRoom < kSlots && kPublishBatch < kSlots &&
              kWakeBatch < kSlots);

// One slot of the ring, on cache lines of its own.
struct alignas(64) Slot {
  decoder::Packet packet;
};

struct alignas(64) Channel::State {
  State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State();

  std::vector<Slot> slots;  // kSlots packets, reused

  // Written by the reader: packets published to the analyser.
  alignas(64) std::atomic<uint64_t> published{0};
  // Written by the analyser: every packet before this count is done with (its slot is free).
  alignas(64) std::atomic<uint64_t> released{0};

  // Rarely written flags and wake counters.
  alignas(64) std::atomic<bool> streamEnded{false};  // set after the last publish
  std::atomic<bool> closed{false};                   // ch closed by the front end
  std::atomic<bool> stopping{false};                 // the reader is to stop
  std::atomic<bool> consumerSleeping{false};
  std::atomic<bool> producerSleeping{false};
  std::atomic<bool> pumpWaiting{false};  // the front end waits for a packet after the stop
  std::atomic<uint32_t> consumerWake{0};
  std::atomic<uint32_t> producerWake{0};

  // Reader-private.
  alignas(64) uint64_t written = 0;  // packets filled, published or not
  uint64_t publishedLocal = 0;       // the reader's copy of published
  uint64_t releasedSeen = 0;         // the reader's last look at released
  uint32_t writeIndex = 0;

  // Analyser-private.
  alignas(64) uint64_t taken = 0;  // packets returned by Receive
  uint64_t publishedSeen = 0;      // the analyser's last look at published
  uint32_t readIndex = 0;

  // The rare events the front end waits for, under mu.
  alignas(64) std::mutex mu;
  std::condition_variable cv;
  bool doneSent = false;
  uint64_t doneTaken = 0;  // packets the analyser had taken when it sent the stop signal
  bool analyserEnded = false;
  bool analyserFailed = false;

  // The reader thread (when started by StartReader).
  std::thread reader;
  int wakeFd = -1;  // eventfd that ends the reader's wait for a live packet
  // File mode: the stdio buffer of the capture file while the reader reads it.
  std::unique_ptr<char[]> fileBuffer;
  // File mode: libpcap's text of the read error that ended the stream before the end of the
  // file (a cut or corrupt capture); empty when the file was read to its end. Written by the
  // reader before the end of the stream; read by the front end after StopReader.
  std::string readError;
};

// ---- Reader side (the reader thread; tests drive it directly) ----

// The slot for the next packet, waiting while the ring is full. nullptr when the reader is
// to stop.
decoder::Packet* NextSlot(Channel::State& s);
// The packet in the slot given by NextSlot is complete.
void Commit(Channel::State& s);
// Hands every committed packet to the analyser and wakes it if it sleeps.
void Publish(Channel::State& s);
// No packet will come any more (publishes what is left first).
void EndStream(Channel::State& s);

// The capture time of a packet: seconds and fraction as libpcap gives them, the fraction in
// nanoseconds when nano is true, else in microseconds. Saturates far outside the range.
textform::Timestamp CaptureTime(int64_t sec, int64_t frac, bool nano);

// Starts the reader thread on an open handle: the handle's link type picks the first decoder,
// its timestamp precision the scale of the times. live: wait for packets on the handle's
// selectable descriptor when none is ready. From here until StopReader or the end of the
// stream, the reader thread alone uses the handle. Returns an error text when the platform
// refuses (eventfd, thread).
std::optional<std::string> StartReader(Channel::State& s, pcap_t* handle, bool live);
// Tells the reader to stop and wakes it wherever it waits (full ring, live wait, pause).
void RequestStop(Channel::State& s);
// Stops the reader thread and waits until it has left the handle; also after the end of the
// stream. Nothing to do when no reader thread was started.
void StopReader(Channel::State& s);

// ---- Front end side ----

enum class End {
  StreamEnded,     // the analyser returned without the stop signal
  Stopped,         // stop signal, then the next packet (or the end of the stream) is there
  AnalyserFailed,  // the analyser returned an error (it has logged it)
};

// Called on the analyser's thread when Halvane returns.
void AnalyserReturned(Channel::State& s, bool failed);
// Waits for the end of the run.
End WaitForEnd(Channel::State& s);
// Closes ch: Receive returns nullptr from now on.
void Close(Channel::State& s);

}  // namespace capture
