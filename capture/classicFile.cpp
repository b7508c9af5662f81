#include "capture/classicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "platform/errnoText.h"

namespace capture {

namespace {

constexpr uint32_t kMicroMagic = 0xa1b2c3d4;
constexpr uint32_t kNanoMagic = 0xa1b23c4d;

// Link types whose pseudo-header libpcap rewrites as it reads a record: in a file of the
// other byte order (it swaps their fields to this machine's), or always (a length it mends).
bool LibpcapRewrites(int linkType, bool swapped) {
  if (linkType == DLT_USB_LINUX_MMAPPED) return true;
  if (!swapped) return false;
  switch (linkType) {
    case DLT_PFLOG:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_USB_LINUX:
    case DLT_NFLOG:
      return true;
    default:
      return false;
  }
}

uint16_t Load16(const uint8_t* p, bool swapped) {
  uint16_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap16(v) : v;
}

// The layout of a handle whose file header is header, when the parser reads the file as
// libpcap does (see ClassicLayoutOf); fd and offsets left to the caller.
std::optional<ClassicLayout> LayoutOf(pcap_t* handle, const uint8_t* header) {
  // pcapng reports its own version (1.x); 2.3 and older may have the lengths interchanged.
  if (pcap_major_version(handle) != 2 || pcap_minor_version(handle) != 4) return std::nullopt;
  const int swapped = pcap_is_swapped(handle);
  const int snapshot = pcap_snapshot(handle);
  if (swapped < 0 || snapshot <= 0 || LibpcapRewrites(pcap_datalink(handle), swapped == 1)) {
    return std::nullopt;
  }
  // The magic number tells the format variant and the time resolution, which the handle
  // does not say.
  uint32_t magic = 0;
  std::memcpy(&magic, header, sizeof magic);
  const bool fileSwapped = magic != kMicroMagic && magic != kNanoMagic;
  if (fileSwapped) magic = __builtin_bswap32(magic);
  if ((magic != kMicroMagic && magic != kNanoMagic) || fileSwapped != (swapped == 1) ||
      Load16(header + 4, fileSwapped) != 2 || Load16(header + 6, fileSwapped) != 4) {
    return std::nullopt;
  }
  ClassicLayout layout;
  layout.swapped = fileSwapped;
  const bool nanoFile = magic == kNanoMagic;
  layout.precision = pcap_get_tstamp_precision(handle);
  const bool nanoWanted = layout.precision == PCAP_TSTAMP_PRECISION_NANO;
  if (!nanoFile && nanoWanted) layout.scale = ClassicLayout::Scale::Up;
  if (nanoFile && !nanoWanted) layout.scale = ClassicLayout::Scale::Down;
  layout.largestFrame = static_cast<uint32_t>(snapshot) < kLargestParsedFrame
                            ? static_cast<uint32_t>(snapshot)
                            : kLargestParsedFrame;
  std::memcpy(layout.fileHeader, header, kFileHeaderSize);
  return layout;
}

// The rest of a stream as libpcap reads it after the hand-over: the file header again, the
// bytes the parser read but did not parse, then the descriptor.
struct StreamRest {
  std::vector<uint8_t> pending;
  size_t at = 0;
  int fd = -1;
};

ssize_t ReadStreamRest(void* cookie, char* out, size_t size) {
  auto* rest = static_cast<StreamRest*>(cookie);
  if (rest->at < rest->pending.size()) {
    const size_t n = std::min(size, rest->pending.size() - rest->at);
    std::memcpy(out, rest->pending.data() + rest->at, n);
    rest->at += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t n = 0;
  do {
    n = read(rest->fd, out, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int CloseStreamRest(void* cookie) {
  delete static_cast<StreamRest*>(cookie);  // the descriptor stays the handle's
  return 0;
}

}  // namespace

std::optional<ClassicLayout> ClassicLayoutOf(pcap_t* handle) {
  FILE* file = pcap_file(handle);
  if (file == nullptr) return std::nullopt;
  const int fd = fileno(file);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // libpcap has read the file header and nothing after it: the header is just before the
  // stream's position.
  const off_t firstRecord = ftello(file);
  if (firstRecord < static_cast<off_t>(kFileHeaderSize)) return std::nullopt;
  uint8_t header[kFileHeaderSize];
  if (pread(fd, header, sizeof header, firstRecord - static_cast<off_t>(kFileHeaderSize)) !=
      static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  std::optional<ClassicLayout> layout = LayoutOf(handle, header);
  if (!layout) return std::nullopt;
  layout->fd = fd;
  layout->firstRecord = firstRecord;
  return layout;
}

std::optional<ClassicLayout> ClassicStreamLayoutOf(pcap_t* handle) {
  FILE* file = pcap_file(handle);
  if (file == nullptr) return std::nullopt;
  const int fd = fileno(file);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  // libpcap has read the file header and nothing after it through the stdio stream. The
  // stream refills its buffer from the buffer's start: the header lies there whole exactly
  // when the last refill began with it, that is when 24 bytes of the buffer have been taken.
  // (glibc's stream fields: the buffer's start and the next byte to read.)
  const char* base = file->_IO_read_base;
  if (base == nullptr || file->_IO_read_ptr - base != static_cast<ptrdiff_t>(kFileHeaderSize)) {
    return std::nullopt;
  }
  std::optional<ClassicLayout> layout = LayoutOf(handle, reinterpret_cast<const uint8_t*>(base));
  if (!layout) return std::nullopt;
  layout->fd = fd;
  layout->firstRecord = static_cast<off_t>(kFileHeaderSize);
  layout->stream = true;
  layout->file = file;
  return layout;
}

bool ClassicRecords::Open(const ClassicLayout& layout, size_t readBlock) {
  layout_ = layout;
  readBlock_ = readBlock == 0 ? 1 : readBlock;
  // What a stream's stdio buffer holds past the file header comes first.
  const size_t buffered =
      layout.stream && layout.file != nullptr
          ? static_cast<size_t>(layout.file->_IO_read_end - layout.file->_IO_read_ptr)
          : 0;
  // Room for one read after the unparsed part of a record, which is never the whole largest
  // record when a read is due.
  capacity_ = std::max(readBlock_, buffered) + kRecordHeaderSize + layout.largestFrame;
  buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
  bufferStart_ = layout.firstRecord;
  have_ = 0;
  at_ = 0;
  if (buffer_ == nullptr) return false;
  // Taken out of the stdio buffer without a read.
  if (buffered > 0) have_ = std::fread(buffer_.get(), 1, buffered, layout.file);
  return true;
}

bool ClassicRecords::NextAfterRead(RawFrame& out) {
  if (!ReadUntil(kRecordHeaderSize)) return false;
  const uint32_t caplen = Load32(buffer_.get() + at_ + 8);
  if (caplen > layout_.largestFrame || !ReadUntil(kRecordHeaderSize + caplen)) return false;
  Take(caplen, out);
  return true;
}

// Reads until wanted bytes from at_ on are in the buffer. False at the end of the file or a
// read error before that.
bool ClassicRecords::ReadUntil(size_t wanted) {
  if (have_ - at_ >= wanted) return true;
  // The unparsed part moves to the front.
  std::memmove(buffer_.get(), buffer_.get() + at_, have_ - at_);
  bufferStart_ += static_cast<off_t>(at_);
  have_ -= at_;
  at_ = 0;
  while (have_ < wanted) {
    const ssize_t n = ReadMore();
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have_ += static_cast<size_t>(n);
  }
  return true;
}

// One read after the bytes in the buffer: of a stream, whatever it has ready (up to a block).
ssize_t ClassicRecords::ReadMore() {
  if (layout_.stream) return read(layout_.fd, buffer_.get() + have_, readBlock_);
  return pread(layout_.fd, buffer_.get() + have_, readBlock_,
               bufferStart_ + static_cast<off_t>(have_));
}

void PacketSource::Open(pcap_t* handle, const std::optional<ClassicLayout>& layout,
                        size_t readBlock) {
  handle_ = handle;
  inPlace_ = layout.has_value() && records_.Open(*layout, readBlock);
}

PacketSource::~PacketSource() {
  if (rest_ != nullptr) pcap_close(rest_);
}

// libpcap goes on from the record the parser left. False with the text in handOverError_
// when it cannot.
bool PacketSource::HandOver() {
  inPlace_ = false;
  if (records_.Layout().stream) {
    const bool handedOver = HandOverStream();
    records_ = ClassicRecords();
    return handedOver;
  }
  // A file's stream is moved to the record.
  const off_t at = records_.HandOverOffset();
  records_ = ClassicRecords();
  if (fseeko(pcap_file(handle_), at, SEEK_SET) != 0) {
    std::snprintf(handOverError_, sizeof handOverError_, "error reading dump file: %s",
                  platform::ErrnoText(errno, platform::FirstLetter::AsWritten).c_str());
    return false;
  }
  return true;
}

// A stream cannot go back: libpcap opens the rest of it, behind the file header again, as a
// capture of its own, which reads exactly as the record left would have read in the handle.
bool PacketSource::HandOverStream() {
  const ClassicLayout& layout = records_.Layout();
  const std::span<const uint8_t> unparsed = records_.Unparsed();
  auto* rest = new (std::nothrow) StreamRest;
  FILE* file = nullptr;
  if (rest != nullptr) {
    try {
      rest->pending.reserve(kFileHeaderSize + unparsed.size());
      rest->pending.assign(layout.fileHeader, layout.fileHeader + kFileHeaderSize);
      rest->pending.insert(rest->pending.end(), unparsed.begin(), unparsed.end());
      rest->fd = layout.fd;
      file = fopencookie(rest, "r", {ReadStreamRest, nullptr, nullptr, CloseStreamRest});
    } catch (const std::bad_alloc&) {
    }
  }
  if (file == nullptr) {
    delete rest;
    std::snprintf(handOverError_, sizeof handOverError_, "error reading dump file: %s",
                  platform::ErrnoText(ENOMEM, platform::FirstLetter::AsWritten).c_str());
    return false;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  rest_ = pcap_fopen_offline_with_tstamp_precision(file, layout.precision, errbuf);
  if (rest_ == nullptr) {
    fclose(file);
    std::snprintf(handOverError_, sizeof handOverError_, "%s", errbuf);
    return false;
  }
  return true;
}

int PacketSource::NextFromLibpcap(RawFrame& out) {
  if (inPlace_ && !HandOver()) return PCAP_ERROR;
  pcap_pkthdr* hdr = nullptr;
  const u_char* bytes = nullptr;
  const int rc = pcap_next_ex(rest_ != nullptr ? rest_ : handle_, &hdr, &bytes);
  if (rc == 1) {
    out.sec = hdr->ts.tv_sec;
    out.frac = hdr->ts.tv_usec;
    out.capturedLength = hdr->caplen;
    out.wireLength = hdr->len;
    out.bytes = bytes;
  }
  return rc;
}

const char* PacketSource::ErrorText() const {
  if (handOverError_[0] != '\0') return handOverError_;
  return pcap_geterr(rest_ != nullptr ? rest_ : handle_);
}

}  // namespace capture
