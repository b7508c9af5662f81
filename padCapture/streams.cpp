/*
 * Reads packets in two stages and writes bytes through one buffered sink. InputReader::Next asks
 * the in-place parser first; once that yields no record, it moves libpcap's stream to the
 * hand-over offset and stays with libpcap from then on. Output has to be opened before it is
 * written, and PassThrough flushes the buffer first, so bytes reach the descriptor in call order.
 * The first failure is kept and turns later writes into no-ops, so Close still reports it.
 */
#include "padCapture/streams.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/errnoText.h"
#include "platform/writeAll.h"

namespace padCapture {

namespace {

constexpr size_t kOutputBuffer = size_t{1} << 20;
// The pipe buffer asked for (the system caps it at /proc/sys/fs/pipe-max-size).
constexpr int kPipeBuffer = 1 << 20;
constexpr size_t kCopyBlock = size_t{1} << 20;
constexpr off_t kPositionStep = off_t{1} << 20;

void Put32(uint8_t* p, uint32_t v, bool swapped) {
  if (swapped) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::string ErrnoText(int err) {
  return platform::ErrnoText(err, platform::FirstLetter::AsWritten);
}

InputReader::InputReader(pcap_t* handle, const std::optional<capture::ClassicLayout>& layout)
    : handle_(handle) {
  if (layout) {
    inPlace_ = records_.Open(*layout);
    end_ = layout->firstRecord;
  }
}

int InputReader::Next(capture::RawFrame& out) {
  if (inPlace_) {
    if (records_.Next(out)) {
      end_ = records_.HandOverOffset();
      // The parser reads at offsets of its own; the descriptor's position follows it, for
      // those who watch it (the front door's progress bar reads it in /proc).
      if (end_ - positioned_ >= kPositionStep) {
        ::lseek(fileno(pcap_file(handle_)), end_, SEEK_SET);
        positioned_ = end_;
      }
      return 1;
    }
    // libpcap goes on from the record the parser left, with its stream moved there.
    inPlace_ = false;
    // Taken before the parser is replaced by an empty one, which no longer knows the offset.
    const off_t at = records_.HandOverOffset();
    records_ = capture::ClassicRecords();
    if (fseeko(pcap_file(handle_), at, SEEK_SET) != 0) {
      seekError_ = "error reading dump file: " + ErrnoText(errno);
      return PCAP_ERROR;
    }
  }
  pcap_pkthdr* hdr = nullptr;
  const u_char* bytes = nullptr;
  const int rc = pcap_next_ex(handle_, &hdr, &bytes);
  if (rc != 1) return rc;
  out.sec = hdr->ts.tv_sec;
  out.frac = hdr->ts.tv_usec;
  out.capturedLength = hdr->caplen;
  out.wireLength = hdr->len;
  out.bytes = bytes;
  // Without a classic layout end_ stays -1, so the stream of a pipe is never asked for a position.
  if (end_ >= 0) end_ = ftello(pcap_file(handle_));
  return 1;
}

std::string InputReader::ErrorText() const {
  return seekError_.empty() ? std::string(pcap_geterr(handle_)) : seekError_;
}

// Does not flush: bytes still in the buffer are lost unless Close ran first.
Output::~Output() {
  if (own_ && fd_ >= 0) ::close(fd_);
}

bool Output::Open(const std::string& path) {
  path_ = path == "-" ? "standard output" : path;
  if (path == "-") {
    fd_ = 1;
  } else {
    do {
      fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) {
      error_ = "open " + path + ": " + ErrnoText(errno);
      failed_ = true;
      return false;
    }
    own_ = true;
  }
  struct stat st {};
  // For a pipe the sizes tried are 1 MiB, then 512, 256, 128 and 64 KiB; if all are refused, the
  // pipe keeps the size it had.
  if (::fstat(fd_, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Fewer, larger hand-overs to the reader; a smaller buffer only costs time.
    int size = kPipeBuffer;
    while (size >= 65536 && ::fcntl(fd_, F_SETPIPE_SZ, size) < 0) size /= 2;
  }
  buffer_.reset(new uint8_t[kOutputBuffer]);
  return true;
}

void Output::Fail(int err) {
  if (failed_) return;
  failed_ = true;
  error_ = "write " + path_ + ": " + ErrnoText(err);
}

bool Output::Flush() {
  if (failed_) return false;
  if (used_ == 0) return true;
  const bool ok = platform::WriteAll(
      fd_, std::string_view(reinterpret_cast<const char*>(buffer_.get()), used_));
  used_ = 0;
  if (!ok) Fail(errno);
  return ok;
}

// With 1,000,000 bytes buffered, 100,000 more would pass 1,048,576, so the buffer is flushed and
// then takes them; 600,000 more, over half the buffer, go straight to the descriptor after the
// flush. A span larger than the whole buffer always takes that direct way, so the copy below
// cannot overrun.
bool Output::Write(std::span<const uint8_t> bytes) {
  if (failed_) return false;
  if (used_ + bytes.size() > kOutputBuffer) {
    if (!Flush()) return false;
    if (bytes.size() > kOutputBuffer / 2) {
      if (!platform::WriteAll(
              fd_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
        Fail(errno);
        return false;
      }
      return true;
    }
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return true;
}

bool Output::PassThrough(int fd, off_t from, off_t to) {
  if (!Flush()) return false;
  off_t at = from;
  while (at < to) {
    const size_t want = static_cast<size_t>(std::min<off_t>(to - at, off_t{1} << 30));
    // sendfile advances at by what it wrote and leaves fd's own offset alone, so a short transfer
    // resumes at the right byte and the copy loop below starts where this one stopped.
    const ssize_t n = ::sendfile(fd_, fd, &at, want);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // not for this output: copy
    if (n == 0) {
      Fail(EIO);  // the file ended before the bytes read from it
      return false;
    }
    Fail(errno);
    return false;
  }
  // An output sendfile cannot write to (a terminal, a socket of some kinds): a plain copy.
  std::unique_ptr<char[]> block;
  while (at < to) {
    if (!block) block.reset(new char[kCopyBlock]);
    const size_t want = static_cast<size_t>(std::min<off_t>(to - at, kCopyBlock));
    const ssize_t n = ::pread(fd, block.get(), want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Fail(n < 0 ? errno : EIO);
      return false;
    }
    if (!platform::WriteAll(fd_, std::string_view(block.get(), static_cast<size_t>(n)))) {
      Fail(errno);
      return false;
    }
    at += n;
  }
  return true;
}

// Closing can itself report a write error, hence the second test of failed_ in the result.
// Clearing own_ keeps the destructor from closing the descriptor again.
bool Output::Close() {
  const bool ok = Flush();
  if (own_ && fd_ >= 0) {
    const int rc = ::close(fd_);
    if (rc != 0 && ok) Fail(errno);
    own_ = false;
    fd_ = -1;
  }
  return ok && !failed_;
}

// Four 32-bit fields, 16 bytes in all. A fraction of 123456789 ns is stored as 123456 in a
// microsecond file: the rest is cut off, not rounded.
void AppendRecordHeader(std::span<uint8_t, capture::kRecordHeaderSize> out, RecordFormat f,
                        int64_t sec, int64_t fracNs, uint32_t caplen, uint32_t wireLength) {
  Put32(out.data(), static_cast<uint32_t>(sec), f.swapped);
  Put32(out.data() + 4, static_cast<uint32_t>(f.nano ? fracNs : fracNs / 1000), f.swapped);
  Put32(out.data() + 8, caplen, f.swapped);
  Put32(out.data() + 12, wireLength, f.swapped);
}

}  // namespace padCapture
