// The padding tool's two ends: the packets of the input, and the output the analyser reads,
// written either as records of the tool's own or as the input file's own bytes passed through
// in the kernel.
#pragma once

#include <pcap/pcap.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "capture/classicFile.h"

namespace padCapture {

// The packets of an open handle: a classic capture file parsed in place while its records
// allow it, then libpcap's reading from where the parser stopped; any other handle through
// libpcap alone. For a regular file it also tells where the last packet read ends in it.
class InputReader {
 public:
  // layout: the handle's classic layout (capture::ClassicLayoutOf), or nothing.
  InputReader(pcap_t* handle, const std::optional<capture::ClassicLayout>& layout);

  // As pcap_next_ex: 1 with the next packet, PCAP_ERROR_BREAK at the end, PCAP_ERROR with
  // the reason in ErrorText().
  int Next(capture::RawFrame& out);
  std::string ErrorText() const;
  // The offset in the file just after the last packet read (-1 when it is not known).
  off_t End() const { return end_; }

 private:
  pcap_t* handle_;
  bool inPlace_ = false;
  capture::ClassicRecords records_;
  off_t end_ = -1;
  off_t positioned_ = 0;  // where the descriptor's offset was set last
  std::string seekError_;
};

// The output: a file, a named pipe or standard output ("-"). Writes go through a buffer of
// its own; after a failed write nothing more is written and Error() names the file and why.
class Output {
 public:
  ~Output();
  // Opens path (a named pipe waits for its reader) and, for a pipe, makes its buffer as
  // large as the system allows. False with Error() set when it cannot be opened.
  bool Open(const std::string& path);
  bool Write(std::span<const uint8_t> bytes);
  // Passes bytes [from, to) of the regular file fd to the output without a copy in this
  // process (the buffer is written first).
  bool PassThrough(int fd, off_t from, off_t to);
  // Writes the buffer out and closes the file.
  bool Close();
  bool Failed() const { return failed_; }
  const std::string& Error() const { return error_; }

 private:
  bool Flush();
  void Fail(int err);

  std::string path_;
  int fd_ = -1;
  bool own_ = false;  // fd_ is to be closed
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
  bool failed_ = false;
  std::string error_;
};

// The bytes of a record header of a classic capture file: in this machine's byte order or
// swapped, the fraction in nanoseconds or microseconds as the file holds it.
struct RecordFormat {
  bool swapped = false;
  bool nano = true;
};
void AppendRecordHeader(std::span<uint8_t, capture::kRecordHeaderSize> out, RecordFormat f,
                        int64_t sec, int64_t fracNs, uint32_t caplen, uint32_t wireLength);

// "No space left on device", ...
std::string ErrnoText(int err);

}  // namespace padCapture
