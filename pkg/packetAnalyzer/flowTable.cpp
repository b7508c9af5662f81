#include <cstring>

#include "pkg/packetAnalyzer/analyzerState.h"

namespace packetAnalyzer {

namespace {

constexpr size_t kInitialSlots = 1024;

// Tuples are equal exactly when their bytes are (no padding, unused members zero).
bool SameKey(const FlowTuple& a, const FlowTuple& b) {
  return std::memcmp(&a, &b, sizeof(FlowTuple)) == 0;
}

}  // namespace

Flow* FlowTable::Find(const FlowTuple& key) {
  if (slots_.empty()) return nullptr;
  const uint64_t hash = FlowTupleHash{}(key);
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.flow == nullptr) return nullptr;
    if (s.hash == hash && SameKey(s.flow->key, key)) return s.flow;
  }
}

Flow& FlowTable::Insert(const FlowTuple& key) {
  if ((flows_.size() + 1) * 4 > slots_.size() * 3) Grow();
  Flow& flow = flows_.emplace_back();
  flow.key = key;
  const uint64_t hash = FlowTupleHash{}(key);
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i].flow != nullptr) i = (i + 1) & mask;
  slots_[i] = {&flow, hash};
  return flow;
}

void FlowTable::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.resize(old.empty() ? kInitialSlots : old.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.flow == nullptr) continue;
    size_t i = s.hash & mask;
    while (slots_[i].flow != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace packetAnalyzer
