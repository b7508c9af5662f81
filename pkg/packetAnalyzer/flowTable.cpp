#include "pkg/packetAnalyzer/analyzerState.h"

namespace packetAnalyzer {

Flow* FlowTable::Find(const FlowTuple& key) {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : it->second;
}

Flow& FlowTable::Insert(const FlowTuple& key) {
  Flow& flow = flows_.emplace_back();
  flow.key = key;
  index_.emplace(key, &flow);
  return flow;
}

}  // namespace packetAnalyzer
