// The flow record: the counters, totals, times and lists of one flow, addressed by slot
// (slots::Key gives the index of a slot name at compile time), and the pure function that
// computes the 24 means, deviations and extremes from its lists.
//
// The kind of a slot is fixed by the slot table, so it is not stored with the value. The five
// text slots are not kept: they are fields of the flow's key, made from it when a checkpoint
// reads the flow. Lists are bounded growable arrays that never shrink.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "pkg/slots/slots.h"
#include "timepoint/timepoint.h"

namespace common {

// The storage of a list slot: a header and its entries in one heap block, allocated at the
// first append and grown through 2, 4, 6, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 72 and 83
// entries (a flow's lists never hold more than 83), doubling beyond that. An empty list has no
// block.
//
// Entries are 32-bit while every value of the list fits in 32 bits, as sizes and gaps below
// 2.1 s do; the first value that does not turns the block wide, with 64-bit entries, for the
// rest of the list's life. On B-nockpt.pcap of bench/ (281,910 flows, both builds without
// the block pool) that takes 542 bytes per flow against 774 with every list wide.
struct ListBlock {
  uint32_t size;
  uint32_t capacity : 31;
  uint32_t wide : 1;
  // capacity entries follow the header: int32_t, or int64_t when wide
  int32_t* Narrow() { return reinterpret_cast<int32_t*>(this + 1); }
  const int32_t* Narrow() const { return reinterpret_cast<const int32_t*>(this + 1); }
  int64_t* Wide() { return reinterpret_cast<int64_t*>(this + 1); }
  const int64_t* Wide() const { return reinterpret_cast<const int64_t*>(this + 1); }
};
static_assert(sizeof(ListBlock) == 8);

// A read-only view of a list slot's entries, each read as a 64-bit value.
class ListView {
 public:
  ListView() = default;
  explicit ListView(const ListBlock* b) : b_(b) {}
  size_t size() const { return b_ == nullptr ? 0 : b_->size; }
  bool empty() const { return size() == 0; }
  int64_t operator[](size_t i) const { return b_->wide ? b_->Wide()[i] : b_->Narrow()[i]; }
  // Where the entries are stored (nullptr for an empty list).
  const void* data() const { return b_ == nullptr ? nullptr : b_ + 1; }
  // The entries copied into buffer, which holds at least size() of them.
  std::span<const int64_t> CopyTo(std::span<int64_t> buffer) const;

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = int64_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = int64_t;
    Iterator(const ListView* v, size_t i) : v_(v), i_(i) {}
    int64_t operator*() const { return (*v_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const Iterator& o) const { return i_ == o.i_; }
    bool operator!=(const Iterator& o) const { return i_ != o.i_; }

   private:
    const ListView* v_;
    size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  const ListBlock* b_ = nullptr;
};

// One slot value. Its kind is the slot's, so it is not stored; the payload's meaning follows
// that kind.
union FlowValue {
  int64_t integer;  // Integer, Duration (nanoseconds), Timestamp (nanoseconds)
  double real;      // Real
  constexpr FlowValue() : integer(0) {}
};
static_assert(sizeof(FlowValue) == 8);

// Where a slot's value lives: the texts in the flow's key (not in the record), the counters,
// totals and times kept by the record as they are set, the flag and the lists in places of
// their own, and the statistics computed from the lists (StatisticsOf).
enum class Place : uint8_t { Text, Kept, Statistic, Flag, List };

struct SlotPlace {
  Place place;
  uint8_t index;  // within its place: text 0-4, kept value, statistic, list
};

namespace detail {
constexpr std::array<SlotPlace, slots::kNumSlots> MakePlaces() {
  std::array<SlotPlace, slots::kNumSlots> out{};
  uint8_t kept = 0, statistic = 0, list = 0;
  for (int slot = 0; slot < slots::kNumSlots; ++slot) {
    const slots::Kind kind = slots::kKinds[slot];
    if (kind == slots::Kind::Text) {
      out[slot] = {Place::Text, static_cast<uint8_t>(slot)};
    } else if (kind == slots::Kind::Boolean) {
      out[slot] = {Place::Flag, 0};
    } else if (slots::IsList(slot)) {
      out[slot] = {Place::List, list++};
    } else if (slots::IsStatistic(slot)) {
      out[slot] = {Place::Statistic, statistic++};
    } else {
      out[slot] = {Place::Kept, kept++};
    }
  }
  return out;
}
}  // namespace detail

inline constexpr std::array<SlotPlace, slots::kNumSlots> kSlotPlaces = detail::MakePlaces();

// The 24 statistics of a record, in slot order.
struct Statistics {
  std::array<FlowValue, slots::kNumStatistics> values;
  FlowValue Of(int slot) const { return values[kSlotPlaces[slot].index]; }
};

// A flow's counters, totals, times, flag and lists. Reading or setting a slot of
// another place than the accessor's (a statistic through Integer, say) reads zero and sets
// nothing.
class FlowRecord {
 public:
  // A record with every slot of its kind and zero value, lists empty.
  FlowRecord() = default;
  FlowRecord(const FlowRecord&) = delete;
  FlowRecord& operator=(const FlowRecord&) = delete;
  ~FlowRecord();

  static slots::Kind KindOf(int slot) { return slots::kKinds[slot]; }
  int64_t Integer(int slot) const { return Kept(slot).integer; }
  int64_t Duration(int slot) const { return Kept(slot).integer; }
  timepoint::Timestamp Timestamp(int slot) const { return {Kept(slot).integer}; }
  bool Boolean(int slot) const { return kSlotPlaces[slot].place == Place::Flag && minPackets_; }
  ListView List(int slot) const {
    return kSlotPlaces[slot].place == Place::List ? ListView(lists_[kSlotPlaces[slot].index])
                                                  : ListView();
  }

  void SetInteger(int slot, int64_t v) { SetKept(slot, v); }
  void SetDuration(int slot, int64_t ns) { SetKept(slot, ns); }
  void SetTimestamp(int slot, timepoint::Timestamp t) { SetKept(slot, t.ns); }
  void SetBoolean(int slot, bool v) {
    if (kSlotPlaces[slot].place == Place::Flag) minPackets_ = v;
  }
  void Append(int slot, int64_t v) {
    ListBlock*& b = lists_[kSlotPlaces[slot].index];
    if (b != nullptr && !b->wide && b->size < b->capacity && static_cast<int32_t>(v) == v) {
      b->Narrow()[b->size++] = static_cast<int32_t>(v);
    } else {
      Grow(b, v);
    }
  }

 private:
  FlowValue Kept(int slot) const {
    const SlotPlace p = kSlotPlaces[slot];
    return p.place == Place::Kept ? kept_[p.index] : FlowValue();
  }
  void SetKept(int slot, int64_t v) {
    const SlotPlace p = kSlotPlaces[slot];
    if (p.place == Place::Kept) kept_[p.index].integer = v;
  }
  static void Grow(ListBlock*& list, int64_t v);

  std::array<FlowValue, slots::kNumKept> kept_{};
  std::array<ListBlock*, slots::kNumLists> lists_{};
  bool minPackets_ = false;  // minPacketsBool
};

// The means, deviations and extremes of a record, each group's from its lists in one pass
// per list. A direction's size extremes stay 0 until the flow's first update (flowLength > 1).
Statistics StatisticsOf(const FlowRecord& record);

// The value of a slot that holds one number (any kind but text, flag and list): the record's
// own, or the statistic of stats, the record's StatisticsOf.
FlowValue ValueOf(const FlowRecord& record, const Statistics& stats, int slot);

}  // namespace common
