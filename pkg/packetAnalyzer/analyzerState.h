// The analyser's state: the flow table, the flows selected at checkpoints, the model and
// the run's parameters. Owned by the analyser task alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ml/mlCommon.h"
#include "pkg/packetAnalyzer/flowTable.h"

namespace packetAnalyzer {

struct Analyzer {
  FlowTable flowDict;
  std::vector<Flow*> flowSave;  // the flows selected at checkpoints (each once), only growing
  int64_t numPackets = 0;
  int64_t maxNumPackets = 0;
  bool ifLocalIPKnown = false;
  // The option localIP as address bytes when it is the dotted-decimal text the tuple writes
  // (no leading zeros); otherwise no packet's source matches it.
  std::optional<std::array<uint8_t, 4>> localAddress;
  std::string fname;
  ml::Model model;  // loaded at start-up, fixed for the run
};

}  // namespace packetAnalyzer
