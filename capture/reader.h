// The reader thread: reads packets from an open libpcap handle, decodes each one where libpcap
// read it into a slot of the ring, and publishes them to the analyser.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "capture/ring.h"
#include "textform/textform.h"

namespace capture {

// The capture time of a packet: seconds and fraction as libpcap gives them, the fraction in
// nanoseconds when nano is true, else in microseconds. Saturates far outside the range.
textform::Timestamp CaptureTime(int64_t sec, int64_t frac, bool nano);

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
  // platform refuses (eventfd, thread). At most once per reader.
  std::optional<std::string> Start(Ring& ring, pcap_t* handle, bool live);
  // Tells the reader to stop, wakes it wherever it waits (full ring, live wait, pause) and
  // waits until it has left the handle; also after the end of the stream. Nothing to do when
  // no thread was started.
  void Stop();

  // File mode: libpcap's text of the read error that ended the stream before the end of the
  // file (a cut or corrupt capture); empty when the file was read to its end. Read it after
  // Stop.
  const std::string& ReadError() const { return readError_; }

 private:
  void Run(pcap_t* handle, bool live);
  void ReadPackets(pcap_t* handle, bool live, bool mayBlock);
  bool WaitReadable(int fd);
  bool Pause();
  bool EnlargeFileBuffer(FILE* file);

  Ring* ring_ = nullptr;
  std::thread thread_;
  int wakeFd_ = -1;  // eventfd that ends the reader's wait for a live packet
  // File mode: the stdio buffer of the capture file while the reader reads it.
  std::unique_ptr<char[]> fileBuffer_;
  // Written by the reader thread before the end of the stream.
  std::string readError_;
};

}  // namespace capture
