// The flow table: every flow of the run under its key, in an index hashed under a key of the
// run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/common/flowRecord.h"
#include "pkg/packetAnalyzer/flowTuple.h"

namespace packetAnalyzer {

// One flow: its key (the binary form of the key text) and its record.
struct Flow {
  FlowTuple key;
  // The flow's place in the analyser's flowSave once a checkpoint has selected it (the table
  // holds far fewer than 2^32 flows). It fills the bytes between the key and the record.
  static constexpr uint32_t kNotSaved = UINT32_MAX;
  uint32_t saveIndex = kNotSaved;
  common::FlowRecord record;
  bool Saved() const { return saveIndex != kNotSaved; }
};
static_assert(sizeof(Flow) == sizeof(FlowTuple) + sizeof(uint32_t) + sizeof(common::FlowRecord));

// The flow table ("flowTable"): flow key to record, never pruned. Records stay where they
// are for the whole run, so pointers to flows stay valid.
class FlowTable {
 public:
  // An index hashed under a seed drawn for the run.
  FlowTable() : FlowTable(RandomHashSeed()) {}
  // The same under a fixed seed (tests, benchmarks).
  explicit FlowTable(HashSeed seed) : hash_{seed} {}
  FlowTable(const FlowTable&) = delete;
  FlowTable& operator=(const FlowTable&) = delete;
  ~FlowTable();

  uint64_t Hash(const FlowTuple& key) const { return hash_(key); }

  Flow* Find(const FlowTuple& key) { return Find(key, Hash(key)); }
  // The same with the key's hash (Hash(key)) already made.
  Flow* Find(const FlowTuple& key, uint64_t hash);
  // Inserts a new flow under a key that is absent; the record is default-made.
  Flow& Insert(const FlowTuple& key) { return Insert(key, Hash(key)); }
  Flow& Insert(const FlowTuple& key, uint64_t hash);
  // The flow under a key or under another key of the same hash (its reverse), found in one
  // pass over the index that stops at the first of the two: at most one of them is stored,
  // since a flow is made only when neither is. A key equal to other finds its flow as both.
  // nullptr for an absent one.
  struct Pair {
    Flow* byKey = nullptr;
    Flow* byOther = nullptr;
  };
  Pair FindPair(const FlowTuple& key, const FlowTuple& other, uint64_t hash);
  size_t Size() const { return size_; }

  // The index slots that finding every stored flow once visits, all flows together (a flow
  // at its home slot costs one): what the lookups of a capture pay, measured without a clock.
  uint64_t ProbesToFindAll() const;

  // Every flow, in the order of insertion.
  class FlowRange {
   public:
    class Iterator {
     public:
      Iterator(FlowTable* t, size_t i) : t_(t), i_(i) {}
      Flow& operator*() const { return t_->At(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator!=(const Iterator& o) const { return i_ != o.i_; }

     private:
      FlowTable* t_;
      size_t i_;
    };
    explicit FlowRange(FlowTable* t) : t_(t) {}
    Iterator begin() const { return {t_, 0}; }
    Iterator end() const { return {t_, t_->size_}; }
    Flow& front() const { return t_->At(0); }

   private:
    FlowTable* t_;
  };
  FlowRange Flows() { return FlowRange(this); }

 private:
  // The flows live in chunks of 2 MiB, each mapped on its own and aligned to its size, so that
  // the kernel can back it with one huge page: filling a few hundred megabytes of flows then
  // takes a few hundred page faults instead of a hundred thousand.
  static constexpr size_t kChunkBytes = size_t{2} << 20;
  static constexpr size_t kChunkFlows = kChunkBytes / sizeof(Flow);
  Flow& At(size_t i) { return chunks_[i / kChunkFlows][i % kChunkFlows]; }

  // The index: open addressing with linear probing over a power-of-two array, at most
  // three quarters full. A slot holds where the flow is (its chunk and its place in the
  // chunk, plus one: 0 is a free slot) and the low half of its key's hash, so that a probe
  // looks at another flow's key only when those are equal, and a larger index finds the home
  // slot of every flow in it (the index never reaches 2^32 slots: see Insert).
  static constexpr int kPlaceBits = 14;
  static_assert(kChunkFlows <= (size_t{1} << kPlaceBits));
  struct Slot {
    uint32_t ref = 0;
    uint32_t tag = 0;
  };
  static uint32_t TagOf(uint64_t hash) { return static_cast<uint32_t>(hash); }
  static uint32_t RefOf(size_t i) {
    return static_cast<uint32_t>(((i / kChunkFlows) << kPlaceBits | (i % kChunkFlows)) + 1);
  }
  Flow* FlowAt(uint32_t ref) const {
    return &chunks_[(ref - 1) >> kPlaceBits][(ref - 1) & ((uint32_t{1} << kPlaceBits) - 1)];
  }
  // Places the flow of ref, whose key's hash has the low half tag, in the index (which has
  // room).
  void Place(uint32_t ref, uint32_t tag);
  void Grow();

  FlowTupleHash hash_;
  std::vector<Flow*> chunks_;
  size_t size_ = 0;
  std::vector<Slot> slots_;
};

}  // namespace packetAnalyzer
