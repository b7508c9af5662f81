#include "capture/reader.h"

#include <poll.h>
#include <stdio_ext.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <system_error>
#include <type_traits>

#include "platform/errnoText.h"
#include "timepoint/timepoint.h"

// Streaming stores are left to a plain build: the sanitizers do not see them.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define FLOWANALYZER_STREAMING_SLOTS 1
#include <immintrin.h>
#endif

namespace capture {

namespace {

// The stdio buffer of a capture file while the reader reads it. A larger one (1 or 4 MiB), or
// posix_fadvise(POSIX_FADV_SEQUENTIAL) on the file, reads a capture in the page cache no faster.
constexpr size_t kFileBufferSize = size_t{256} * 1024;
constexpr int kLiveWaitMs = 30000;
constexpr int kRetryPauseMs = 5;

// Writes a decoded packet into its slot. On x86-64 with streaming stores: the whole line is
// written without first fetching it from the analyser's core, which read it last. The ring's
// publish orders these stores before the count (RingWriter::PublishPackets).
inline void StoreSlot(const DecodedPacket& packet, DecodedPacket& slot) {
  static_assert(std::is_trivially_copyable_v<DecodedPacket> && sizeof(DecodedPacket) <= 64);
#if defined(FLOWANALYZER_STREAMING_SLOTS)
  alignas(64) unsigned char line[64] = {};
  std::memcpy(line, &packet, sizeof packet);
  auto* out = reinterpret_cast<__m128i*>(&slot);
  for (int i = 0; i < 4; ++i) {
    _mm_stream_si128(out + i, _mm_load_si128(reinterpret_cast<const __m128i*>(line) + i));
  }
#else
  slot = packet;
#endif
}

}  // namespace

timepoint::Timestamp CaptureTime(int64_t sec, int64_t frac, bool nano) {
  int64_t ns = 0;
  int64_t fracNs = 0;
  if (__builtin_mul_overflow(sec, int64_t{1000000000}, &ns) ||
      __builtin_mul_overflow(frac, nano ? int64_t{1} : int64_t{1000}, &fracNs) ||
      __builtin_add_overflow(ns, fracNs, &ns)) {
    ns = sec < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ns == timepoint::Timestamp::kZeroNs) ++ns;  // that value stands for the zero time
  return timepoint::Timestamp{ns};
}

Reader::~Reader() { Stop(); }

std::optional<std::string> Reader::Start(Ring& ring, pcap_t* handle, bool live,
                                         ReadOptions options) {
  ring_ = &ring;
  options_ = options;
  wakeFd_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_.fd < 0) {
    return "eventfd: " + platform::ErrnoText(errno, platform::FirstLetter::AsWritten);
  }
  try {
    thread_ = std::thread([this, handle, live] { Run(handle, live); });
  } catch (const std::system_error& e) {
    return std::string("reader thread: ") + e.what();
  }
  return std::nullopt;
}

void Reader::Stop() {
  if (!thread_.joinable()) return;
  ring_->Stop();
  uint64_t one = 1;
  while (write(wakeFd_.fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
}

// Waits until the live capture descriptor is readable (or the wait times out). False when
// the reader is to stop.
bool Reader::WaitReadable(int fd) {
  pollfd fds[2] = {{wakeFd_.fd, POLLIN, 0}, {fd, POLLIN, 0}};
  poll(fds, fd >= 0 ? 2 : 1, fd >= 0 ? kLiveWaitMs : kRetryPauseMs);
  return !ring_->Stopping();
}

// The pause after a timeout or a read error. False when the reader is to stop.
bool Reader::Pause() {
  pollfd fd = {wakeFd_.fd, POLLIN, 0};
  poll(&fd, 1, kRetryPauseMs);
  return !ring_->Stopping();
}

// mayBlock: a read may wait for data that is not there yet (a capture file that is a pipe or
// a FIFO): whatever was read is published before every read that may wait, so that the
// analyser sees each packet as soon as it is read, not after a batch that may never fill.
void Reader::ReadPackets(RingWriter& ring, pcap_t* handle, PacketSource& source, bool live,
                         bool mayBlock) {
  const int linkType = pcap_datalink(handle);
  const bool nano = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO;
  const int selectableFd = live ? pcap_get_selectable_fd(handle) : -1;
  // The decoder's work space: every layer of the packet in hand; only the summary values go
  // into the slot.
  decoder::Layers layers;
  DecodedPacket decoded;
  RawFrame packet;
  for (;;) {
    DecodedPacket* slot = ring.NextSlot();
    if (slot == nullptr) break;
    if (mayBlock && source.NextMayWait()) ring.Publish();
    int rc = source.Next(packet);
    if (rc == 0 && live) {
      // Nothing ready: hand over what we have, then wait for the descriptor.
      ring.Publish();
      if (!WaitReadable(selectableFd)) break;
      rc = source.Next(packet);
    }
    if (rc == 1) {
      DecodePacket(std::span<const uint8_t>(packet.bytes, packet.capturedLength), packet.wireLength,
                   CaptureTime(packet.sec, packet.frac, nano), linkType, layers, decoded);
      StoreSlot(decoded, *slot);
      ring.Commit();
      continue;
    }
    if (rc == PCAP_ERROR_BREAK) break;  // end of file
    if (rc == PCAP_ERROR && !live) {
      // A capture file that cannot be read further (a cut record, a corrupt header) gives the
      // same error again and again, each time a little further into the garbage: end the
      // stream here and let the front end report it once the analyser is done.
      const char* text = source.ErrorText();
      readError_ = text != nullptr && *text != '\0' ? text : "read error";
      break;
    }
    // A timeout or a live read error (an interface that went away): retried after a pause,
    // without a message. The analyser is woken only if it has packets to take.
    ring.Publish();
    if (!Pause()) break;
  }
}

// Gives a capture file a larger stdio buffer. libpcap reads a file with two fread calls per
// packet through the stream's own buffer, one block of the file system (4 KiB) in size: one
// read system call every few packets, which costs more than reading the packets. Only for a
// regular file: glibc puts the file position back to the first unread byte before it changes
// the buffer, which a pipe cannot do. Returns whether the buffer was installed.
bool Reader::EnlargeFileBuffer(FILE* file) {
  fileBuffer_.reset(new (std::nothrow) char[kFileBufferSize]);  // without it, stdio's own
  if (fileBuffer_ == nullptr) return false;
  if (setvbuf(file, fileBuffer_.get(), _IOFBF, kFileBufferSize) == 0) return true;
  fileBuffer_.reset();
  return false;
}

void Reader::Run(pcap_t* handle, bool live) {
  FILE* file = pcap_file(handle);
  bool ownBuffer = false;
  bool mayBlock = false;
  std::optional<ClassicLayout> layout;
  if (file != nullptr) {
    // stdio locks the stream on every call (two per packet) once the process has a second
    // thread. The reader thread alone uses the handle until Stop has joined it, so the
    // stream needs no lock.
    __fsetlocking(file, FSETLOCKING_BYCALLER);
    struct stat st {};
    const bool regular = fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode);
    // Looked at before the stream's buffer changes, which may move the descriptor's offset.
    if (options_.parseInPlace) {
      layout = regular ? ClassicLayoutOf(handle) : ClassicStreamLayoutOf(handle);
    }
    // For libpcap's part of the file, if any.
    if (regular) ownBuffer = EnlargeFileBuffer(file);
    mayBlock = !regular;
  }
  RingWriter ring(*ring_);
  {
    PacketSource source;
    source.Open(handle, layout,
                layout && layout->stream ? options_.streamReadBlock : options_.readBlock);
    ReadPackets(ring, handle, source, live, mayBlock);
    parsedInPlace_ = source.ParsedInPlace();
  }
  // The stream must not keep the buffer after the reader: the handle may be closed after
  // the reader is gone.
  if (ownBuffer) setvbuf(file, nullptr, _IONBF, 0);
  ring.EndStream();
}

}  // namespace capture
