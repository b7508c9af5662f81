// The reader thread: reads packets from an open libpcap handle, decodes each one where it was
// read into a slot of the ring, and publishes them to the analyser. A classic capture file is
// read in large blocks and its records parsed in place (capture/classicFile.h) as long as they
// are plain, from a regular file or a stream (a pipe, a FIFO, standard input); libpcap reads
// the rest, and every other kind of handle.
#pragma once

#include <pcap/pcap.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/classicFile.h"
#include "capture/ring.h"
#include "platform/descriptor.h"
#include "timepoint/timepoint.h"

namespace capture {

// The capture time of a packet: seconds and fraction as libpcap gives them, the fraction in
// nanoseconds when nano is true, else in microseconds. Saturates far outside the range.
timepoint::Timestamp CaptureTime(int64_t sec, int64_t frac, bool nano);

// The size of each read of the in-place parser in the reader thread. Small enough that a read
// (the kernel's copy out of the page cache, some 10 µs) ends well within the analyser's spin
// on an empty ring: with reads of 1 MiB (100-200 µs each) an analyser that keeps up drains the
// 1,000 packets of the ring during every read and goes to sleep, and the reader has to wake
// it, thousands of times a run. The reader itself is no slower for it (bench/notes/handoffs.md).
inline constexpr size_t kReaderReadBlock = size_t{64} << 10;
// The largest read of a stream: a read takes what the pipe holds, up to this.
inline constexpr size_t kStreamReadBlock = size_t{256} << 10;

struct ReadOptions {
  // Parse a classic capture in place; false: every packet through pcap_next_ex (what the
  // in-place parser is compared with).
  bool parseInPlace = true;
  // The size of each read of the in-place parser: of a regular file, at most of a stream.
  size_t readBlock = kReaderReadBlock;
  size_t streamReadBlock = kStreamReadBlock;
};

// Destroy the reader before its ring (the destructor stops the thread).
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // Starts the reader thread on an open handle, filling ring: the handle's link type picks
  // the first decoder, its timestamp precision the scale of the times. live: wait for packets
  // on the handle's selectable descriptor when none is ready. From here until Stop or the end
  // of the stream, the reader thread alone uses the handle. Returns an error text when the
  // platform refuses (eventfd, thread). At most once per reader. The handle has no filter and
  // no packet has been read from it.
  std::optional<std::string> Start(Ring& ring, pcap_t* handle, bool live, ReadOptions options = {});
  // Tells the reader to stop, wakes it wherever it waits (full ring, live wait, pause) and
  // waits until it has left the handle; also after the end of the stream. Nothing to do when
  // no thread was started.
  void Stop();

  // File mode: libpcap's text of the read error that ended the stream before the end of the
  // file (a cut or corrupt capture); empty when the file was read to its end. Read it after
  // Stop.
  const std::string& ReadError() const { return readError_; }
  // The packets the in-place parser handed over (the others came from libpcap). Read it
  // after Stop.
  uint64_t ParsedInPlace() const { return parsedInPlace_; }

 private:
  void Run(pcap_t* handle, bool live);
  void ReadPackets(RingWriter& ring, pcap_t* handle, PacketSource& source, bool live,
                   bool mayBlock);
  bool WaitReadable(int fd);
  bool Pause();
  bool EnlargeFileBuffer(FILE* file);

  Ring* ring_ = nullptr;
  std::thread thread_;
  platform::Descriptor wakeFd_;  // eventfd that ends the reader's wait for a live packet
  ReadOptions options_;
  // File mode: the stdio buffer of the capture file while the reader reads it.
  std::unique_ptr<char[]> fileBuffer_;
  // Written by the reader thread before the end of the stream.
  std::string readError_;
  uint64_t parsedInPlace_ = 0;
};

}  // namespace capture
