// The end of the run, handed from the analyser to the front end (main thread).
//
// The front end only waits for the end of the run, which is one of:
//   - the analyser's stop signal (SendDone), followed by a packet beyond the analyser's last
//     one in the ring, or by the end of the stream;
//   - the analyser's return without the stop signal (it has drained the ring after the end of
//     the stream);
//   - the analyser's failure at start-up.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "capture/ring.h"

namespace capture {

enum class End {
  StreamEnded,     // the analyser returned without the stop signal
  Stopped,         // stop signal, then the next packet (or the end of the stream) is there
  AnalyserFailed,  // the analyser returned an error (it has logged it)
};

class RunEnd {
 public:
  // Analyser side: the stop signal, after taken packets. Does not wait for the front end.
  void SendDone(uint64_t taken);
  // Called on the analyser's thread when the analyser returns.
  void AnalyserReturned(bool failed);
  // Front end: waits for the end of the run; after the stop signal, for the next packet in
  // ring (or the end of its stream).
  End Wait(Ring& ring);

 private:
  // Waits until a packet after the first count ones is published, or the stream has ended.
  static void WaitForPacketAfter(Ring& ring, uint64_t count);

  std::mutex mu_;
  std::condition_variable cv_;
  bool doneSent_ = false;
  uint64_t doneTaken_ = 0;  // packets the analyser had taken when it sent the stop signal
  bool analyserEnded_ = false;
  bool analyserFailed_ = false;
};

}  // namespace capture
