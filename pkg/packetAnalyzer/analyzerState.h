// The analyser's state: the flow table, the flows selected at checkpoints, the model and
// the run's parameters. Owned by the analyser task alone.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/flowRecord.h"
#include "pkg/ml/mlCommon.h"
#include "pkg/packetAnalyzer/networkCommon.h"

namespace packetAnalyzer {

// One flow: its key (the binary form of the key text) and its record.
struct Flow {
  FlowTuple key;
  common::FlowRecord record;
  bool saved = false;  // entered in flowSave
};

struct FlowTupleHash {
  size_t operator()(const FlowTuple& t) const;
};

// The flow table ("flowDict"): flow key to record, never pruned. Records stay where they
// are for the whole run, so pointers to flows stay valid.
class FlowTable {
 public:
  Flow* Find(const FlowTuple& key);
  // Inserts a new flow under a key that is absent; the record is default-made.
  Flow& Insert(const FlowTuple& key);
  size_t Size() const { return flows_.size(); }
  // Every flow, in no particular order.
  std::deque<Flow>& Flows() { return flows_; }

 private:
  // The index: open addressing with linear probing over a power-of-two array, at most
  // three quarters full. A slot holds the flow and the full hash of its key, so that a
  // probe looks at another flow's key only when the hashes are equal.
  struct Slot {
    Flow* flow = nullptr;
    uint64_t hash = 0;
  };
  void Grow();

  std::deque<Flow> flows_;
  std::vector<Slot> slots_;
};

struct Analyzer {
  FlowTable flowDict;
  std::vector<Flow*> flowSave;  // the flows selected at checkpoints (each once), only growing
  int64_t numPackets = 0;
  int64_t maxNumPackets = 0;
  std::string localIP;
  bool ifLocalIPKnown = false;
  // localIP as address bytes when it is the dotted-decimal text the tuple writes (no leading
  // zeros); otherwise no packet's source matches it.
  std::optional<std::array<uint8_t, 4>> localAddress;
  std::string fname;
  ml::Model model;  // loaded at start-up, fixed for the run
};

}  // namespace packetAnalyzer
