// The reporter: a thread of the analyser's that writes the outputs of a checkpoint (its
// report lines and the statistics file) from the checkpoint's snapshot while the analyser
// goes on with packets.
//
// One snapshot is in hand at a time. The analyser waits for the reporter before it takes the
// next checkpoint and before it writes any line of its own or ends, so the log holds the same
// lines in the same order as when the analyser writes the outputs itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "pkg/ml/classifier.h"
#include "pkg/packetAnalyzer/checkpoint.h"

namespace packetAnalyzer {

class Reporter {
 public:
  // Starts the thread; throws std::system_error when the platform refuses it. The model is
  // read by the thread until the reporter is destroyed.
  explicit Reporter(const ml::Model& model);
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  // Waits for the snapshot in hand, then ends the thread.
  ~Reporter();

  // Gives the reporter the outputs of a checkpoint to write. Call only when it has none in
  // hand (after Wait).
  void Hand(CheckpointSnapshot&& s);
  // Returns once the outputs handed over are written. A write that fails, or memory that
  // runs out, on the reporter ends the process there with its fatal line, as it would on the
  // analyser.
  void Wait();
  // The snapshot of the outputs written last, kept for the next checkpoint to copy the rows of
  // unchanged flows from (nothing when none is kept). Call only after Wait.
  std::optional<CheckpointSnapshot> TakeWritten();

 private:
  void Run();

  const ml::Model& model_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<CheckpointSnapshot> job_;      // handed over, not yet written
  std::optional<CheckpointSnapshot> written_;  // written, kept until taken
  bool busy_ = false;                          // a job is handed over or being written
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace packetAnalyzer
