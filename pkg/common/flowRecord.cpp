#include "pkg/common/flowRecord.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "pkg/common/blockPool.h"
#include "pkg/common/common.h"

namespace common {

namespace {

using blockPool::kListCapacities;
using slots::Key;

// The capacity a full list of capacity entries moves to: the next class's, doubling beyond
// the largest.
constexpr auto kNextCapacity = [] {
  std::array<uint32_t, blockPool::kMaxListCapacity> out{};
  uint32_t next = 0;
  for (uint32_t c = 0; c < out.size(); ++c) {
    while (kListCapacities[next] <= c) ++next;
    out[c] = kListCapacities[next];
  }
  return out;
}();
uint32_t NextCapacity(uint32_t capacity) {
  return capacity < kNextCapacity.size() ? kNextCapacity[capacity] : capacity * 2;
}

// Narrow list blocks of a flow's capacities come from the block pool; larger ones (only
// reachable by appending past a flow's longest list) and every wide one from operator new.
// The capacity and the width tell which.
ListBlock* NewListBlock(uint32_t capacity, bool wide) {
  int cls = wide ? -1 : blockPool::ListClass(capacity);
  void* p = cls >= 0 ? blockPool::Allocate(cls)
                     : ::operator new(sizeof(ListBlock) +
                                      capacity * (wide ? sizeof(int64_t) : sizeof(int32_t)));
  auto* b = static_cast<ListBlock*>(p);
  b->capacity = capacity;
  b->wide = wide ? 1 : 0;
  return b;
}

void DeleteListBlock(ListBlock* b) {
  if (b == nullptr) return;
  int cls = b->wide ? -1 : blockPool::ListClass(b->capacity);
  if (cls >= 0) {
    blockPool::Release(b, cls);
  } else {
    ::operator delete(b);
  }
}

// The places of the slots: texts 0-4, then every kept value, statistic and list once.
static_assert(kSlotPlaces[Key("IATArr")].place == Place::List);
constexpr bool PlacesCoverEachIndexOnce() {
  int kept = 0, statistics = 0, lists = 0;
  for (const SlotPlace p : kSlotPlaces) {
    if (p.place == Place::Kept && p.index == kept) ++kept;
    if (p.place == Place::Statistic && p.index == statistics) ++statistics;
    if (p.place == Place::List && p.index == lists) ++lists;
  }
  return kept == slots::kNumKept && statistics == slots::kNumStatistics &&
         lists == slots::kNumLists;
}
static_assert(PlacesCoverEachIndexOnce());

// A list's entries as 64-bit values: in place for a flow's lists (at most 83 entries), on the
// heap beyond.
class Entries {
 public:
  explicit Entries(ListView list) {
    if (list.size() <= small_.size()) {
      view_ = list.CopyTo(small_);
    } else {
      big_.resize(list.size());
      view_ = list.CopyTo(big_);
    }
  }
  Entries(const Entries&) = delete;  // the view may point into the object
  Entries& operator=(const Entries&) = delete;
  std::span<const int64_t> view() const { return view_; }

 private:
  std::array<int64_t, 83> small_;
  std::vector<int64_t> big_;
  std::span<const int64_t> view_;
};

constexpr bool GroupsCoverEachStatisticOnce() {
  int seen[slots::kNumStatistics] = {};
  for (const slots::GroupSlots& g : slots::kGroups) {
    for (int slot : {g.mean, g.std, g.min, g.max}) {
      if (kSlotPlaces[slot].place != Place::Statistic) return false;
      ++seen[kSlotPlaces[slot].index];
    }
  }
  for (int n : seen) {
    if (n != 1) return false;
  }
  return true;
}
static_assert(GroupsCoverEachStatisticOnce());

FlowValue& At(Statistics& s, int slot) { return s.values[kSlotPlaces[slot].index]; }

// Computes one group's four statistics into out, from the entries of its lists.
void ComputeGroup(const slots::GroupSlots& g, std::span<const int64_t> first,
                  std::span<const int64_t> second, bool updated, Statistics& out) {
  if (g.gaps) {
    const GapSummary s = GapStats(first, second);
    At(out, g.mean).integer = s.mean;
    At(out, g.std).integer = s.std;
    At(out, g.min).integer = s.min;
    At(out, g.max).integer = s.max;
  } else {
    const SizeSummary s = SizeStats(first);
    const bool extremes = updated || !g.extremesAfterUpdate;
    At(out, g.mean).real = s.mean;
    At(out, g.std).real = s.std;
    At(out, g.min).integer = extremes ? s.min : 0;
    At(out, g.max).integer = extremes ? s.max : 0;
  }
}

// The five lists the groups read, sizes and gaps, each once.
constexpr std::array<int, 5> kStatisticsLists = [] {
  std::array<int, 5> out{};
  size_t n = 0;
  for (const slots::GroupSlots& g : slots::kGroups) {
    for (const int list : {g.list, g.secondList}) {
      bool seen = list < 0;
      for (size_t i = 0; i < n; ++i) seen = seen || out[i] == list;
      if (seen) continue;
      if (n == out.size()) throw "more lists than the record reads";
      out[n++] = list;
    }
  }
  if (n != out.size()) throw "fewer lists than the record reads";
  return out;
}();
constexpr size_t StatisticsListOf(int slot) {
  for (size_t i = 0; i < kStatisticsLists.size(); ++i) {
    if (kStatisticsLists[i] == slot) return i;
  }
  return kStatisticsLists.size();
}
static_assert(StatisticsListOf(Key("IATArr")) == kStatisticsLists.size());

// Every statistic of the record, each list's entries taken once.
void ComputeAll(const FlowRecord& r, bool updated, Statistics& out) {
  const std::array<Entries, 5> entries = {
      Entries(r.List(kStatisticsLists[0])), Entries(r.List(kStatisticsLists[1])),
      Entries(r.List(kStatisticsLists[2])), Entries(r.List(kStatisticsLists[3])),
      Entries(r.List(kStatisticsLists[4]))};
  for (const slots::GroupSlots& g : slots::kGroups) {
    const std::span<const int64_t> second = g.secondList < 0
                                                ? std::span<const int64_t>()
                                                : entries[StatisticsListOf(g.secondList)].view();
    ComputeGroup(g, entries[StatisticsListOf(g.list)].view(), second, updated, out);
  }
}

}  // namespace

// Called when the block is missing or full, or when v is the list's first value that does not
// fit in 32 bits: the list moves to a block of the next capacity (the same one when it only
// widens), wide from then on if it was or must be.
void FlowRecord::Grow(ListBlock*& list, int64_t v) {
  ListBlock* old = list;
  const uint32_t size = old == nullptr ? 0 : old->size;
  const bool wasWide = old != nullptr && old->wide;
  const bool wide = wasWide || static_cast<int32_t>(v) != v;
  const uint32_t oldCapacity = old == nullptr ? 0 : old->capacity;
  const uint32_t capacity = size < oldCapacity ? oldCapacity : NextCapacity(oldCapacity);
  ListBlock* b = NewListBlock(capacity, wide);
  b->size = size;
  if (wasWide) {
    std::memcpy(b->Wide(), old->Wide(), size * sizeof(int64_t));
  } else if (wide) {
    for (uint32_t i = 0; i < size; ++i) b->Wide()[i] = old->Narrow()[i];
  } else if (size != 0) {
    std::memcpy(b->Narrow(), old->Narrow(), size * sizeof(int32_t));
  }
  DeleteListBlock(old);
  if (wide) {
    b->Wide()[b->size++] = v;
  } else {
    b->Narrow()[b->size++] = static_cast<int32_t>(v);
  }
  list = b;
}

std::span<const int64_t> ListView::CopyTo(std::span<int64_t> buffer) const {
  const size_t n = size();
  if (n == 0) return {};
  if (b_->wide) {
    std::memcpy(buffer.data(), b_->Wide(), n * sizeof(int64_t));
  } else {
    const int32_t* from = b_->Narrow();
    for (size_t i = 0; i < n; ++i) buffer[i] = from[i];
  }
  return buffer.first(n);
}

FlowRecord::~FlowRecord() {
  for (ListBlock* b : lists_) DeleteListBlock(b);
}

Statistics StatisticsOf(const FlowRecord& r) {
  Statistics s;
  ComputeAll(r, r.Integer(Key("flowLength")) > 1, s);
  return s;
}

FlowValue ValueOf(const FlowRecord& r, const Statistics& stats, int slot) {
  const SlotPlace p = kSlotPlaces[slot];
  if (p.place == Place::Statistic) return stats.values[p.index];
  FlowValue v;
  v.integer = r.Integer(slot);
  return v;
}

}  // namespace common
