#include "capture/classicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/errnoText.h"

namespace capture {

namespace {

constexpr size_t kFileHeaderSize = 24;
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

}  // namespace

std::optional<ClassicLayout> ClassicLayoutOf(pcap_t* handle) {
  FILE* file = pcap_file(handle);
  if (file == nullptr) return std::nullopt;
  // pcapng reports its own version (1.x); 2.3 and older may have the lengths interchanged.
  if (pcap_major_version(handle) != 2 || pcap_minor_version(handle) != 4) return std::nullopt;
  const int swapped = pcap_is_swapped(handle);
  const int snapshot = pcap_snapshot(handle);
  if (swapped < 0 || snapshot <= 0 || LibpcapRewrites(pcap_datalink(handle), swapped == 1)) {
    return std::nullopt;
  }
  const int fd = fileno(file);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // libpcap has read the file header and nothing after it: the header is just before the
  // stream's position. Its magic number tells the format variant and the time resolution,
  // which the handle does not say.
  const off_t firstRecord = ftello(file);
  if (firstRecord < static_cast<off_t>(kFileHeaderSize)) return std::nullopt;
  uint8_t header[kFileHeaderSize];
  if (pread(fd, header, sizeof header, firstRecord - static_cast<off_t>(kFileHeaderSize)) !=
      static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  uint32_t magic = 0;
  std::memcpy(&magic, header, sizeof magic);
  const bool fileSwapped = magic != kMicroMagic && magic != kNanoMagic;
  if (fileSwapped) magic = __builtin_bswap32(magic);
  if ((magic != kMicroMagic && magic != kNanoMagic) || fileSwapped != (swapped == 1) ||
      Load16(header + 4, fileSwapped) != 2 || Load16(header + 6, fileSwapped) != 4) {
    return std::nullopt;
  }
  ClassicLayout layout;
  layout.fd = fd;
  layout.firstRecord = firstRecord;
  layout.swapped = fileSwapped;
  const bool nanoFile = magic == kNanoMagic;
  const bool nanoWanted = pcap_get_tstamp_precision(handle) == PCAP_TSTAMP_PRECISION_NANO;
  if (!nanoFile && nanoWanted) layout.scale = ClassicLayout::Scale::Up;
  if (nanoFile && !nanoWanted) layout.scale = ClassicLayout::Scale::Down;
  layout.largestFrame = static_cast<uint32_t>(snapshot) < kLargestParsedFrame
                            ? static_cast<uint32_t>(snapshot)
                            : kLargestParsedFrame;
  return layout;
}

bool ClassicRecords::Open(const ClassicLayout& layout, size_t readBlock) {
  layout_ = layout;
  readBlock_ = readBlock == 0 ? 1 : readBlock;
  // Room for one read after the unparsed part of a record, which is never the whole largest
  // record when a read is due.
  capacity_ = readBlock_ + kRecordHeaderSize + layout.largestFrame;
  buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
  bufferStart_ = layout.firstRecord;
  have_ = 0;
  at_ = 0;
  return buffer_ != nullptr;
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
    const ssize_t n = pread(layout_.fd, buffer_.get() + have_, readBlock_,
                            bufferStart_ + static_cast<off_t>(have_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have_ += static_cast<size_t>(n);
  }
  return true;
}

void PacketSource::Open(pcap_t* handle, const std::optional<ClassicLayout>& layout,
                        size_t readBlock) {
  handle_ = handle;
  inPlace_ = layout.has_value() && records_.Open(*layout, readBlock);
}

int PacketSource::NextFromLibpcap(RawFrame& out) {
  if (inPlace_) {
    // libpcap goes on from the record the parser left, with its stream moved there.
    inPlace_ = false;
    const off_t at = records_.HandOverOffset();
    records_ = ClassicRecords();
    if (fseeko(pcap_file(handle_), at, SEEK_SET) != 0) {
      std::snprintf(seekError_, sizeof seekError_, "error reading dump file: %s",
                    platform::ErrnoText(errno, platform::FirstLetter::AsWritten).c_str());
      return PCAP_ERROR;
    }
  }
  pcap_pkthdr* hdr = nullptr;
  const u_char* bytes = nullptr;
  const int rc = pcap_next_ex(handle_, &hdr, &bytes);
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
  return seekError_[0] != '\0' ? seekError_ : pcap_geterr(handle_);
}

}  // namespace capture
