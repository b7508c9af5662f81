#include "capture/source.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>
#include <span>
#include <system_error>

#include "platform/errnoText.h"

namespace capture {

namespace {

// How long the analyser spins on an empty ring before it goes to sleep, and how many pauses
// it makes between two looks at the clock. A little longer than the reader takes for a
// publish batch, so that an analyser that keeps up with the reader seldom sleeps: each wake-up
// is a system call on the reader's side, which costs more than a packet (much more in a
// virtual machine). A sleeping analyser is woken once per kWakeBatch packets.
constexpr auto kSpinTime = std::chrono::microseconds(50);
constexpr int kPausesPerLook = 32;
// A slot buffer that once held a packet bigger than this is given back when a small packet
// comes, so that a few giant packets do not keep the whole ring's memory.
constexpr size_t kLargeCapacity = 64 * 1024;
// The stdio buffer of a capture file while the reader reads it.
constexpr size_t kFileBufferSize = 256 * 1024;
constexpr int kLiveWaitMs = 30000;
constexpr int kRetryPauseMs = 5;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Analyser side: marks every packet before the current one as done with, and wakes the
// reader when it sleeps on a full ring and enough room is free (or always, when force is
// set). The sequentially consistent store and load pair with the reader's raising of its flag
// and its look at released: one of the two sides sees the other.
void ReleaseAndWakeReader(Channel::State& s, bool force) {
  s.released.store(s.taken, std::memory_order_seq_cst);
  if (!s.producerSleeping.load(std::memory_order_seq_cst)) return;
  if (!force) {
    uint64_t queued = s.published.load(std::memory_order_acquire) - s.taken;
    if (kSlots - queued < kWakeRoom) return;
  }
  s.producerSleeping.store(false, std::memory_order_relaxed);
  s.producerWake.fetch_add(1, std::memory_order_seq_cst);
  s.producerWake.notify_one();
}

// Analyser side, ring empty: waits until the reader publishes, the stream ends or ch is
// closed. Returns false when no packet will come any more.
bool WaitForPackets(Channel::State& s) {
  bool spinning = true;
  int pauses = 0;
  std::chrono::steady_clock::time_point spinEnd{};
  for (;;) {
    uint64_t p = s.published.load(std::memory_order_acquire);
    if (p != s.taken) {
      s.publishedSeen = p;
      return true;
    }
    if (s.streamEnded.load(std::memory_order_acquire)) {
      // Everything was published before the end was marked.
      p = s.published.load(std::memory_order_acquire);
      if (p == s.taken) return false;
      s.publishedSeen = p;
      return true;
    }
    if (s.closed.load(std::memory_order_acquire)) return false;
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
    ReleaseAndWakeReader(s, true);
    uint32_t w = s.consumerWake.load(std::memory_order_seq_cst);
    s.consumerSleeping.store(true, std::memory_order_seq_cst);
    if (s.published.load(std::memory_order_seq_cst) == s.taken &&
        !s.streamEnded.load(std::memory_order_seq_cst) &&
        !s.closed.load(std::memory_order_seq_cst)) {
      s.consumerWake.wait(w, std::memory_order_seq_cst);
    }
    s.consumerSleeping.store(false, std::memory_order_relaxed);
  }
}

void WakeAnalyser(Channel::State& s) {
  s.consumerWake.fetch_add(1, std::memory_order_seq_cst);
  s.consumerWake.notify_all();
}

void NotifyFrontEnd(Channel::State& s) {
  { std::lock_guard<std::mutex> lock(s.mu); }
  s.cv.notify_all();
}

// Reader: waits until the live capture descriptor is readable (or the wait times out).
// Returns false when the reader is to stop.
bool WaitReadable(Channel::State& s, int fd) {
  pollfd fds[2] = {{s.wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
  poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? kLiveWaitMs : kRetryPauseMs);
  return !s.stopping.load(std::memory_order_acquire);
}

// Reader: the pause after a timeout or a read error. Returns false when the reader is to stop.
bool Pause(Channel::State& s) {
  pollfd fd = {s.wakeFd, POLLIN, 0};
  poll(&fd, 1, kRetryPauseMs);
  return !s.stopping.load(std::memory_order_acquire);
}

void ReadPackets(Channel::State& s, pcap_t* handle, bool live) {
  const int linkType = pcap_datalink(handle);
  const bool nano = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO;
  const int selectableFd = live ? pcap_get_selectable_fd(handle) : -1;
  for (;;) {
    decoder::Packet* slot = NextSlot(s);
    if (slot == nullptr) break;
    pcap_pkthdr* hdr = nullptr;
    const u_char* bytes = nullptr;
    int rc = pcap_next_ex(handle, &hdr, &bytes);
    if (rc == 0 && live) {
      // Nothing ready: hand over what we have, then wait for the descriptor.
      Publish(s);
      if (!WaitReadable(s, selectableFd)) break;
      rc = pcap_next_ex(handle, &hdr, &bytes);
    }
    if (rc == 1) {
      if (slot->data.capacity() > kLargeCapacity && hdr->caplen <= kLargeCapacity) {
        std::vector<uint8_t>().swap(slot->data);
      }
      decoder::Fill(*slot, std::span<const uint8_t>(bytes, hdr->caplen), hdr->len,
                    CaptureTime(hdr->ts.tv_sec, hdr->ts.tv_usec, nano), linkType);
      Commit(s);
      continue;
    }
    if (rc == PCAP_ERROR_BREAK) break;  // end of file
    if (rc == PCAP_ERROR && !live) {
      // A capture file that cannot be read further (a cut record, a corrupt header) gives the
      // same error again and again, each time a little further into the garbage: end the
      // stream here and let the front end report it once the analyser is done.
      const char* text = pcap_geterr(handle);
      s.readError = text != nullptr && *text != '\0' ? text : "read error";
      break;
    }
    // A timeout or a live read error: retried after a pause, without a message.
    Publish(s);
    if (!Pause(s)) break;
  }
}

// Reader: gives a capture file a larger stdio buffer. libpcap reads a file with two fread
// calls per packet through the stream's own buffer, one block of the file system (4 KiB) in
// size: one read system call every few packets, which costs more than reading the packets.
// Only for a regular file: glibc puts the file position back to the first unread byte before
// it changes the buffer, which a pipe cannot do. Returns whether the buffer was installed.
bool EnlargeFileBuffer(Channel::State& s, FILE* file) {
  struct stat st {};
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  s.fileBuffer.reset(new (std::nothrow) char[kFileBufferSize]);  // without it, stdio's own
  if (s.fileBuffer == nullptr) return false;
  if (setvbuf(file, s.fileBuffer.get(), _IOFBF, kFileBufferSize) == 0) return true;
  s.fileBuffer.reset();
  return false;
}

void ReadLoop(Channel::State& s, pcap_t* handle, bool live) {
  FILE* file = pcap_file(handle);
  bool ownBuffer = false;
  if (file != nullptr) {
    // stdio locks the stream on every call (two per packet) once the process has a second
    // thread. The reader thread alone uses the handle until StopReader has joined it, so the
    // stream needs no lock.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
    ownBuffer = EnlargeFileBuffer(s, file);
  }
  ReadPackets(s, handle, live);
  // The stream must not keep the buffer after the reader: the handle may be closed after
  // the state is gone.
  if (ownBuffer) setvbuf(file, nullptr, _IONBF, 0);
  EndStream(s);
}

// Reader: hands the committed packets to the analyser. A sleeping analyser is woken when the
// hand-over is urgent (libpcap has nothing more for now, the ring is full, the stream ends)
// or when at least kWakeBatch packets wait for it, so that a fast analyser wakes once per
// batch instead of spinning or sleeping per packet.
void PublishPackets(Channel::State& s, bool urgent) {
  if (s.written != s.publishedLocal) {
    s.publishedLocal = s.written;
    // Sequentially consistent, like the analyser's raising of its flag and its look at
    // published: one of the two sides sees the other.
    s.published.store(s.written, std::memory_order_seq_cst);
  } else if (!urgent) {
    return;
  }
  if (s.consumerSleeping.load(std::memory_order_seq_cst) &&
      (urgent || s.written - s.released.load(std::memory_order_relaxed) >= kWakeBatch)) {
    s.consumerSleeping.store(false, std::memory_order_relaxed);
    WakeAnalyser(s);
  }
  if (s.pumpWaiting.load(std::memory_order_seq_cst)) NotifyFrontEnd(s);
}

}  // namespace

Channel::State::State() : slots(kSlots) {}

Channel::State::~State() {
  StopReader(*this);
  if (wakeFd >= 0) close(wakeFd);
}

// ---- Analyser side ----

const decoder::Packet* Channel::Receive() {
  State& s = *state_;
  if (s.closed.load(std::memory_order_acquire)) return nullptr;
  if (s.taken != 0) {
    // The previous packet is done with: its slot may be refilled.
    if (s.taken % kReleaseCheck == 0) {
      ReleaseAndWakeReader(s, false);
    } else {
      s.released.store(s.taken, std::memory_order_release);
    }
  }
  if (s.taken == s.publishedSeen) {
    s.publishedSeen = s.published.load(std::memory_order_acquire);
    if (s.taken == s.publishedSeen && !WaitForPackets(s)) return nullptr;
  }
  const decoder::Packet* p = &s.slots[s.readIndex].packet;
  if (++s.readIndex == kSlots) s.readIndex = 0;
  ++s.taken;
  return p;
}

void Channel::SendDone() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.doneSent = true;
    s.doneTaken = s.taken;
  }
  s.cv.notify_all();
}

// ---- Reader side ----

decoder::Packet* NextSlot(Channel::State& s) {
  if (s.stopping.load(std::memory_order_relaxed)) return nullptr;
  if (s.written - s.releasedSeen >= kSlots) {
    s.releasedSeen = s.released.load(std::memory_order_acquire);
    while (s.written - s.releasedSeen >= kSlots) {
      // Full: make sure the analyser has everything, then sleep until it frees room.
      Publish(s);
      uint32_t w = s.producerWake.load(std::memory_order_seq_cst);
      s.producerSleeping.store(true, std::memory_order_seq_cst);
      s.releasedSeen = s.released.load(std::memory_order_seq_cst);
      if (s.written - s.releasedSeen >= kSlots && !s.stopping.load(std::memory_order_seq_cst)) {
        s.producerWake.wait(w, std::memory_order_seq_cst);
        s.releasedSeen = s.released.load(std::memory_order_acquire);
      }
      s.producerSleeping.store(false, std::memory_order_relaxed);
      if (s.stopping.load(std::memory_order_acquire)) return nullptr;
    }
  }
  return &s.slots[s.writeIndex].packet;
}

void Commit(Channel::State& s) {
  ++s.written;
  if (++s.writeIndex == kSlots) s.writeIndex = 0;
  if (s.written - s.publishedLocal >= kPublishBatch) PublishPackets(s, false);
}

void Publish(Channel::State& s) { PublishPackets(s, true); }

void EndStream(Channel::State& s) {
  Publish(s);
  s.streamEnded.store(true, std::memory_order_seq_cst);
  WakeAnalyser(s);
  NotifyFrontEnd(s);
}

textform::Timestamp CaptureTime(int64_t sec, int64_t frac, bool nano) {
  int64_t ns = 0;
  int64_t fracNs = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_mul_overflow(frac, nano ? int64_t{1} : int64_t{1000}, &fracNs) ||
      __builtin_add_overflow(ns, fracNs, &ns)) {
    ns = sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ns == textform::Timestamp::kZeroNs) ++ns;  // that value stands for the zero time
  return textform::Timestamp{ns};
}

std::optional<std::string> StartReader(Channel::State& s, pcap_t* handle, bool live) {
  s.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.wakeFd < 0) {
    return "eventfd: " + platform::ErrnoText(errno, platform::FirstLetter::AsWritten);
  }
  try {
    s.reader = std::thread([&s, handle, live] { ReadLoop(s, handle, live); });
  } catch (const std::system_error& e) {
    return std::string("reader thread: ") + e.what();
  }
  return std::nullopt;
}

void RequestStop(Channel::State& s) {
  s.stopping.store(true, std::memory_order_seq_cst);
  s.producerWake.fetch_add(1, std::memory_order_seq_cst);
  s.producerWake.notify_all();
  if (s.wakeFd >= 0) {
    uint64_t one = 1;
    while (write(s.wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void StopReader(Channel::State& s) {
  if (!s.reader.joinable()) return;
  RequestStop(s);
  s.reader.join();
}

// ---- Front end side ----

void AnalyserReturned(Channel::State& s, bool failed) {
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.analyserEnded = true;
    s.analyserFailed = failed;
  }
  s.cv.notify_all();
}

End WaitForEnd(Channel::State& s) {
  std::unique_lock<std::mutex> lock(s.mu);
  s.cv.wait(lock, [&] { return s.doneSent || s.analyserEnded; });
  if (s.analyserFailed) return End::AnalyserFailed;
  if (!s.doneSent) return End::StreamEnded;
  // The stop signal: the run ends once a packet beyond the analyser's last one is in the
  // ring, or no such packet will ever come.
  s.pumpWaiting.store(true, std::memory_order_seq_cst);
  s.cv.wait(lock, [&] {
    return s.published.load(std::memory_order_seq_cst) > s.doneTaken ||
           s.streamEnded.load(std::memory_order_seq_cst);
  });
  s.pumpWaiting.store(false, std::memory_order_relaxed);
  return End::Stopped;
}

void Close(Channel::State& s) {
  s.closed.store(true, std::memory_order_seq_cst);
  WakeAnalyser(s);
}

}  // namespace capture
