#include "capture/runEnd.h"

namespace capture {

void RunEnd::SendDone(uint64_t taken) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    doneSent_ = true;
    doneTaken_ = taken;
  }
  cv_.notify_all();
}

void RunEnd::AnalyserReturned(bool failed) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    analyserEnded_ = true;
    analyserFailed_ = failed;
  }
  cv_.notify_all();
}

End RunEnd::Wait(Ring& ring) {
  uint64_t doneTaken = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return doneSent_ || analyserEnded_; });
    if (analyserFailed_) return End::AnalyserFailed;
    if (!doneSent_) return End::StreamEnded;
    doneTaken = doneTaken_;
  }
  // The stop signal: the run ends once a packet beyond the analyser's last one is in the
  // ring, or no such packet will ever come.
  WaitForPacketAfter(ring, doneTaken);
  return End::Stopped;
}

// The watcher's wake is raised before it looks at published_ and streamEnded_; the reader
// stores them before it looks at the wake (capture/wake.h): either the watcher sees the new
// value, or the reader sees the raised wake and calls it.
void RunEnd::WaitForPacketAfter(Ring& ring, uint64_t count) {
  for (;;) {
    const uint32_t token = ring.watcherWake_.Arm();
    if (ring.published_.load(std::memory_order_seq_cst) > count ||
        ring.streamEnded_.load(std::memory_order_seq_cst)) {
      break;
    }
    ring.watcherWake_.Sleep(token);
  }
  ring.watcherWake_.Disarm();
}

}  // namespace capture
