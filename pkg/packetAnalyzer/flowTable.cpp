/*
 * Keeps flows in mapped chunks and finds them through a separate array of small slots. Insert
 * grows the index first if needed, then maps a chunk when the last is full, builds the flow and
 * places its slot. Lookups walk from the hash's home slot to a match or a free slot, which relies
 * on slots never being freed one by one.
 */
#include "pkg/packetAnalyzer/flowTable.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>

#include "pkg/common/blockPool.h"

#if defined(FA_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
// The leak checker looks for pointers in the heap, not in memory mapped by hand: records in
// the chunks point to blocks of the heap.
#define FA_ROOT(p, n) __lsan_register_root_region((p), (n))
#define FA_UNROOT(p, n) __lsan_unregister_root_region((p), (n))
#else
#define FA_ROOT(p, n) ((void)(p), (void)(n))
#define FA_UNROOT(p, n) ((void)(p), (void)(n))
#endif

namespace packetAnalyzer {

namespace {

constexpr size_t kInitialSlots = 1024;

// Tuples are equal exactly when their bytes are (no padding, unused members zero).
bool SameKey(const FlowTuple& a, const FlowTuple& b) {
  return std::memcmp(&a, &b, sizeof(FlowTuple)) == 0;
}

void* MapAligned(size_t bytes) {
  void* chunk = common::blockPool::MapAligned(bytes);
  FA_ROOT(chunk, bytes);
  return chunk;
}

}  // namespace

FlowTable::~FlowTable() {
  // Flows are built by placement new in mapped memory, so their destructors must run by hand,
  // before the chunks are unmapped.
  for (size_t i = 0; i < size_; ++i) At(i).~Flow();
  for (Flow* chunk : chunks_) {
    FA_UNROOT(chunk, kChunkBytes);
    munmap(chunk, kChunkBytes);
  }
}

Flow* FlowTable::Find(const FlowTuple& key, uint64_t hash) {
  if (slots_.empty()) return nullptr;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = TagOf(hash);
  // Ends even for an absent key, because Insert's load limit always leaves free slots.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.ref == 0) return nullptr;
    if (s.tag == tag) {
      Flow* flow = FlowAt(s.ref);
      if (SameKey(flow->key, key)) return flow;
    }
  }
}

FlowTable::Pair FlowTable::FindPair(const FlowTuple& key, const FlowTuple& other, uint64_t hash) {
  Pair found;
  if (slots_.empty()) return found;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.ref == 0) return found;
    if (s.tag != tag) continue;
    Flow* flow = FlowAt(s.ref);
    if (SameKey(flow->key, key)) {
      found.byKey = flow;
      // A key that is its own reverse must fill both members, as the second comparison below is
      // not reached.
      if (SameKey(key, other)) found.byOther = flow;
      return found;
    }
    if (SameKey(flow->key, other)) {
      found.byOther = flow;
      return found;
    }
  }
}

uint64_t FlowTable::ProbesToFindAll() const {
  uint64_t probes = 0;
  const size_t mask = slots_.size() - 1;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].ref == 0) continue;
    // The masked difference handles wrap-around: with 1024 slots, home 1023 and slot 1 give (1 -
    // 1023) & 1023 = 2, so 3 probes.
    probes += ((i - (slots_[i].tag & mask)) & mask) + 1;
  }
  return probes;
}

Flow& FlowTable::Insert(const FlowTuple& key, uint64_t hash) {
  // With 1024 slots the 769th flow triggers growth (3076 > 3072); an empty index grows on the
  // first.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  if (size_ == chunks_.size() * kChunkFlows) {
    // A slot's reference has room for this many chunks, and the index stays below 2^32 slots.
    if (chunks_.size() == (size_t{1} << (32 - kPlaceBits)) - 1) throw std::bad_alloc();
    // Reserving first means push_back cannot throw and lose a chunk just mapped.
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(static_cast<Flow*>(MapAligned(kChunkBytes)));
  }
  Flow& flow = *new (&chunks_.back()[size_ % kChunkFlows]) Flow();
  flow.key = key;
  Place(RefOf(size_), TagOf(hash));
  ++size_;
  return flow;
}

void FlowTable::Place(uint32_t ref, uint32_t tag) {
  const size_t mask = slots_.size() - 1;
  size_t i = tag & mask;
  while (slots_[i].ref != 0) i = (i + 1) & mask;
  slots_[i] = {ref, tag};
}

void FlowTable::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  // Doubling keeps the size a power of two, which the masks need.
  slots_.resize(old.empty() ? kInitialSlots : old.size() * 2);
  for (const Slot& s : old) {
    if (s.ref != 0) Place(s.ref, s.tag);
  }
}

}  // namespace packetAnalyzer
