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
  ring.WaitForPacketAfter(doneTaken);
  return End::Stopped;
}

}  // namespace capture
