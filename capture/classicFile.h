// A classic pcap capture read without libpcap's copy: large reads into a buffer of the reader's
// own, each record's header and frame parsed where they were read. A regular file is read at
// known offsets (pread); a pipe, a FIFO or standard input in order (read).
//
// Only records that libpcap hands over exactly as they are in the file are parsed here: a
// captured length within the file's snap length and libpcap's usual limit, the whole record
// in the file. At any other record, at the end of the file and at a read error the parser
// stops there and libpcap's own reading takes over (so that its truncation, limits, end of
// file and error texts stay its own): a file's stream is moved to that record; a stream's
// unread bytes, behind the file header again, become a capture libpcap opens anew.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

namespace capture {

// One captured frame as libpcap's pcap_next_ex gives it: the time fields of its header after the
// scaling to the handle's precision, the captured and wire lengths, the captured bytes.
struct RawFrame {
  int64_t sec = 0;
  int64_t frac = 0;  // nanoseconds or microseconds, as the handle's precision
  uint32_t capturedLength = 0;
  uint32_t wireLength = 0;
  const uint8_t* bytes = nullptr;
};

inline constexpr size_t kRecordHeaderSize = 16;
// The largest captured length the parser takes itself: libpcap's limit for all but a few
// link types (whose larger records it leaves to libpcap).
inline constexpr uint32_t kLargestParsedFrame = 262144;
// The size of each read.
inline constexpr size_t kDefaultReadBlock = size_t{1} << 20;

inline constexpr size_t kFileHeaderSize = 24;

// How libpcap turns the records of an open classic capture file into packets.
struct ClassicLayout {
  int fd = -1;
  off_t firstRecord = 0;  // the offset of the first record not yet read (after the file header)
  // A stream (read in order, no offsets): the file header as read, the handle's timestamp
  // precision, for libpcap's handle at the hand-over; the bytes that the handle's stdio
  // stream had read past the header, which the parser takes first.
  bool stream = false;
  uint8_t fileHeader[kFileHeaderSize] = {};
  int precision = PCAP_TSTAMP_PRECISION_MICRO;
  FILE* file = nullptr;
  bool swapped = false;  // the file's byte order is not this machine's
  // The time fraction in the file is in microseconds and the handle's in nanoseconds (up),
  // or the other way round (down).
  enum class Scale { None, Up, Down } scale = Scale::None;
  uint32_t largestFrame = 0;  // the largest captured length libpcap passes unchanged
};

// The layout of the handle's capture file when the parser reads it exactly as libpcap does:
// a regular file in the classic format, version 2.4, either byte order, either time
// resolution, of a link type whose headers libpcap leaves as they are; nullopt otherwise
// (pcapng, the modified format, older versions, a pipe, a live handle). The handle must not
// have been read from beyond its file header, and it must have no filter.
std::optional<ClassicLayout> ClassicLayoutOf(pcap_t* handle);

// The same for a handle whose capture is not a regular file (a pipe, a FIFO, standard input,
// a character device): nullopt also when the handle's stdio stream no longer holds the file
// header that libpcap read (its first read returned less than the header).
std::optional<ClassicLayout> ClassicStreamLayoutOf(pcap_t* handle);

class ClassicRecords {
 public:
  // Takes a buffer of its own for reads of readBlock bytes. False when there is no memory for it.
  bool Open(const ClassicLayout& layout, size_t readBlock = kDefaultReadBlock);

  // The next record, parsed in place: out.bytes stays valid until the next call. False when
  // the record at HandOverOffset() is not for the parser (or the file ends or cannot be read
  // there); the parser is not to be asked again.
  bool Next(RawFrame& out) {
    if (have_ - at_ >= kRecordHeaderSize) {
      const uint32_t caplen = Load32(buffer_.get() + at_ + 8);
      if (caplen <= layout_.largestFrame && have_ - at_ - kRecordHeaderSize >= caplen) {
        Take(caplen, out);
        return true;
      }
    }
    return NextAfterRead(out);
  }

  // The offset in the file of the record Next returns next.
  off_t HandOverOffset() const { return bufferStart_ + static_cast<off_t>(at_); }
  // The bytes read but not parsed: from the record Next returns next on.
  std::span<const uint8_t> Unparsed() const { return {buffer_.get() + at_, have_ - at_}; }
  // Whether Next returns the next record without a read.
  bool HasWholeRecord() const {
    if (have_ - at_ < kRecordHeaderSize) return false;
    const uint32_t caplen = Load32(buffer_.get() + at_ + 8);
    return caplen <= layout_.largestFrame && have_ - at_ - kRecordHeaderSize >= caplen;
  }
  const ClassicLayout& Layout() const { return layout_; }

 private:
  uint32_t Load32(const uint8_t* p) const {
    uint32_t v = 0;
    std::memcpy(&v, p, sizeof v);
    return layout_.swapped ? __builtin_bswap32(v) : v;
  }
  // The record at at_, whole in the buffer, with that captured length.
  void Take(uint32_t caplen, RawFrame& out) {
    const uint8_t* header = buffer_.get() + at_;
    const uint32_t sec = Load32(header);
    const uint32_t frac = Load32(header + 4);
    // libpcap widens the fields of a file in this machine's byte order as signed numbers, and
    // those it has swapped as unsigned ones.
    out.sec = layout_.swapped ? int64_t{sec} : int64_t{static_cast<int32_t>(sec)};
    out.frac = layout_.swapped ? int64_t{frac} : int64_t{static_cast<int32_t>(frac)};
    if (layout_.scale == ClassicLayout::Scale::Up) out.frac *= 1000;
    if (layout_.scale == ClassicLayout::Scale::Down) out.frac /= 1000;
    out.capturedLength = caplen;
    out.wireLength = Load32(header + 12);
    out.bytes = header + kRecordHeaderSize;
    at_ += kRecordHeaderSize + caplen;
  }
  bool NextAfterRead(RawFrame& out);
  bool ReadUntil(size_t wanted);
  ssize_t ReadMore();

  ClassicLayout layout_;
  size_t readBlock_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  off_t bufferStart_ = 0;  // the file offset of buffer_[0]
  size_t have_ = 0;        // bytes of the file in the buffer
  size_t at_ = 0;          // the first byte not yet parsed
};

// The packets of a handle: those of a classic capture file parsed in place while its records
// allow it, then (and for every other handle) libpcap's pcap_next_ex.
class PacketSource {
 public:
  // layout: the handle's classic layout, to parse the file in place; nullopt: libpcap alone.
  // Falls back to libpcap alone when the parser has no memory for its buffer.
  void Open(pcap_t* handle, const std::optional<ClassicLayout>& layout,
            size_t readBlock = kDefaultReadBlock);

  // As pcap_next_ex: 1 with the next packet in out (its bytes valid until the next call),
  // 0 for a live read that timed out, PCAP_ERROR_BREAK at the end of the file, PCAP_ERROR
  // with the text in ErrorText().
  int Next(RawFrame& out) {
    if (inPlace_ && records_.Next(out)) {
      ++parsedInPlace_;
      return 1;
    }
    return NextFromLibpcap(out);
  }
  const char* ErrorText() const;
  // Packets parsed in place so far.
  uint64_t ParsedInPlace() const { return parsedInPlace_; }
  // Whether Next may have to wait for the stream (false: the next packet is at hand).
  bool NextMayWait() const { return !inPlace_ || !records_.HasWholeRecord(); }

  PacketSource() = default;
  PacketSource(const PacketSource&) = delete;
  PacketSource& operator=(const PacketSource&) = delete;
  ~PacketSource();

 private:
  int NextFromLibpcap(RawFrame& out);
  bool HandOver();
  bool HandOverStream();

  pcap_t* handle_ = nullptr;
  // libpcap's handle on the rest of a stream after the hand-over (owned), else handle_.
  pcap_t* rest_ = nullptr;
  bool inPlace_ = false;
  ClassicRecords records_;
  uint64_t parsedInPlace_ = 0;
  char handOverError_[PCAP_ERRBUF_SIZE] = {};
};

}  // namespace capture
