// The analyser's state: the flow table, the flows selected at checkpoints, the model and
// the run's parameters. Owned by the analyser task alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/constants/checkpoints.h"
#include "pkg/ml/classifier.h"
#include "pkg/packetAnalyzer/flowTable.h"

namespace packetAnalyzer {

class Reporter;

struct Analyzer {
  FlowTable flowTable;
  std::vector<Flow*> flowSave;  // the flows selected at checkpoints (each once), only growing
  int64_t numPackets = 0;
  // The count of the next checkpoint (past the last one, a count never reached).
  int64_t nextCheckpoint = constants::kCheckpointCounts.front();
  int64_t maxNumPackets = 0;
  bool ifLocalIPKnown = false;
  // The option localIP as address bytes when it is the dotted-decimal text the tuple writes
  // (no leading zeros); otherwise no packet's source matches it.
  std::optional<std::array<uint8_t, 4>> localAddress;
  std::string fname;
  ml::Model model;  // loaded at start-up, fixed for the run
  // Writes the checkpoints' outputs on a thread of its own; without one (nullptr) the
  // analyser writes them itself. Not owned.
  Reporter* reporter = nullptr;
};

}  // namespace packetAnalyzer
