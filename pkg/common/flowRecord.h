// The flow record: a fixed row of 50 typed slots, addressed by index (constants::Key gives
// the index of a slot name at compile time).
//
// The kind of a slot is fixed by kSlotKinds for the whole life of the record, so it is not
// stored with the value. Texts live in one block owned by the record; lists are bounded
// growable arrays that never shrink; the statistics computed from the lists are kept only once
// a checkpoint has read them (see FlowRecord).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>

#include "pkg/constants/constants.h"
#include "textform/textform.h"

namespace common {

enum class Kind : uint8_t {
  Text,
  Integer,
  Real,
  Duration,
  Timestamp,
  Boolean,
  IntegerList,
  DurationList,
};

// The kind of every slot, by index.
inline constexpr std::array<Kind, constants::kNumSlots> kSlotKinds = {
    Kind::Text,         Kind::Text,         Kind::Text,         Kind::Text,
    Kind::Text,                                                                 // 0-4
    Kind::Duration,                                                             // 5
    Kind::Integer,      Kind::Integer,      Kind::Integer,      Kind::Integer,  // 6-9
    Kind::Real,         Kind::Real,                                             // 10-11
    Kind::Integer,      Kind::Integer,      Kind::Integer,      Kind::Integer,  // 12-15
    Kind::Real,         Kind::Real,         Kind::Real,         Kind::Real,     // 16-19
    Kind::Integer,      Kind::Integer,      Kind::Integer,      Kind::Integer,  // 20-23
    Kind::Duration,     Kind::Duration,     Kind::Duration,     Kind::Duration,
    Kind::Duration,  // 24-28
    Kind::Duration,     Kind::Duration,     Kind::Duration,     Kind::Duration,
    Kind::Duration,  // 29-33
    Kind::Duration,     Kind::Duration,     Kind::Duration,     Kind::Duration,
    Kind::Duration,                                                               // 34-38
    Kind::Timestamp,    Kind::Timestamp,    Kind::Timestamp,    Kind::Timestamp,  // 39-42
    Kind::Boolean,                                                                // 43
    Kind::IntegerList,  Kind::IntegerList,                                        // 44-45
    Kind::DurationList, Kind::DurationList, Kind::DurationList,                   // 46-48
    Kind::IntegerList,                                                            // 49
};

// The storage of a list slot: a header and its entries in one heap block, allocated at the
// first append and grown through 2, 4, 6, 8, 12, 16, 20, 24, 30, 36, 44, 52, 62, 72 and 83
// entries (a flow's lists never hold more than 83), doubling beyond that. An empty list has no
// block.
//
// Entries are 32-bit while every value of the list fits in 32 bits, as sizes and gaps below
// 2.1 s do; the first value that does not turns the block wide, with 64-bit entries, for the
// rest of the list's life.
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

// One slot value. Its kind is the slot's (kSlotKinds), so it is not stored; the payload's
// meaning follows that kind.
union FlowValue {
  int64_t integer;  // Integer, Duration (nanoseconds), Timestamp (nanoseconds)
  double real;      // Real
  constexpr FlowValue() : integer(0) {}
};
static_assert(sizeof(FlowValue) == 8);

// Where the record keeps each slot. The 24 means, deviations and extremes are functions of
// the lists ("statistics"); the counters, totals and times are kept as they are set; the texts
// share one block, the flag and the lists have places of their own.
enum class Place : uint8_t { Text, Kept, Statistic, Flag, List };

struct SlotPlace {
  Place place;
  uint8_t index;  // within its place: text 0-4, kept value, statistic, list
};

namespace detail {
constexpr bool IsStatistic(int slot) {
  return (slot >= 10 && slot <= 13) || (slot >= 16 && slot <= 23) || (slot >= 25 && slot <= 28) ||
         (slot >= 31 && slot <= 38);
}
constexpr std::array<SlotPlace, constants::kNumSlots> MakePlaces() {
  std::array<SlotPlace, constants::kNumSlots> out{};
  uint8_t kept = 0, statistic = 0, list = 0;
  for (int slot = 0; slot < constants::kNumSlots; ++slot) {
    const Kind kind = kSlotKinds[slot];
    if (kind == Kind::Text) {
      out[slot] = {Place::Text, static_cast<uint8_t>(slot)};
    } else if (kind == Kind::Boolean) {
      out[slot] = {Place::Flag, 0};
    } else if (kind == Kind::IntegerList || kind == Kind::DurationList) {
      out[slot] = {Place::List, list++};
    } else if (IsStatistic(slot)) {
      out[slot] = {Place::Statistic, statistic++};
    } else {
      out[slot] = {Place::Kept, kept++};
    }
  }
  return out;
}
}  // namespace detail

inline constexpr std::array<SlotPlace, constants::kNumSlots> kSlotPlaces = detail::MakePlaces();
inline constexpr int kNumKept = 14;
inline constexpr int kNumStatistics = 24;
inline constexpr int kNumLists = 6;

// The 24 statistics of a record, in slot order.
struct Statistics {
  std::array<FlowValue, kNumStatistics> values;
};
static_assert(sizeof(Statistics) == 192);

// A flow's values. The statistics are not kept with the others: a record computes them from
// its lists when they are read, all 24 at once, and the thread that read them keeps the last
// record's until that record's lists or flowLength change (a report reads them one by one).
// Only a setter of a statistic gives the record a block that holds them; from then on reads
// take the block's values, which RefreshStatistics brings up to date.
class FlowRecord {
 public:
  // A record with every slot of its kind and zero value, lists empty, texts empty.
  FlowRecord() = default;
  FlowRecord(const FlowRecord&) = delete;
  FlowRecord& operator=(const FlowRecord&) = delete;
  ~FlowRecord();

  static Kind KindOf(int slot) { return kSlotKinds[slot]; }

  std::string_view Text(int slot) const;
  int64_t Integer(int slot) const { return Value(slot).integer; }
  double Real(int slot) const { return Value(slot).real; }
  int64_t Duration(int slot) const { return Value(slot).integer; }
  textform::Timestamp Timestamp(int slot) const { return {Value(slot).integer}; }
  bool Boolean(int slot) const { return kSlotPlaces[slot].place == Place::Flag && minPackets_; }
  ListView List(int slot) const {
    return kSlotPlaces[slot].place == Place::List ? ListView(lists_[kSlotPlaces[slot].index])
                                                  : ListView();
  }
  // Every statistic at once: the block's, or computed from the lists in one go.
  Statistics AllStatistics() const;

  // Sets the five text slots 0 to 4 at once from the fields of a flow key. Throws
  // std::length_error when the fields together exceed 65535 bytes (a key's never do).
  void SetTexts(std::span<const std::string_view, 5> fields);
  void SetInteger(int slot, int64_t v) { SetValue(slot, v); }
  void SetReal(int slot, double v) {
    FlowValue value;
    value.real = v;
    SetValue(slot, value);
  }
  void SetDuration(int slot, int64_t ns) { SetValue(slot, ns); }
  void SetTimestamp(int slot, textform::Timestamp t) { SetValue(slot, t.ns); }
  void SetBoolean(int slot, bool v) {
    if (kSlotPlaces[slot].place == Place::Flag) minPackets_ = v;
  }
  // Whether a statistics block would be behind the lists: set by an update that only appends
  // and counts, cleared by RefreshStatistics.
  bool Stale() const { return stale_; }
  void SetStale(bool v) { stale_ = v; }
  // Clears the mark of a stale record, bringing its statistics block, if it has one, up to
  // date with the lists; the overall deviation of gaps in the block is kept while there is at
  // most one gap. A record that is not stale is left as it is.
  void RefreshStatistics();
  void Append(int slot, int64_t v) {
    ListBlock*& b = lists_[kSlotPlaces[slot].index];
    if (b != nullptr && !b->wide && b->size < b->capacity && static_cast<int32_t>(v) == v) {
      b->Narrow()[b->size++] = static_cast<int32_t>(v);
    } else {
      Grow(b, v);
    }
  }

 private:
  FlowValue Value(int slot) const {
    const SlotPlace p = kSlotPlaces[slot];
    if (p.place == Place::Kept) return kept_[p.index];
    if (p.place == Place::Statistic) {
      return stats_ != nullptr ? stats_->values[p.index] : ComputeStatistic(slot);
    }
    return {};
  }
  void SetValue(int slot, int64_t v) {
    FlowValue value;
    value.integer = v;
    SetValue(slot, value);
  }
  void SetValue(int slot, FlowValue v) {
    const SlotPlace p = kSlotPlaces[slot];
    if (p.place == Place::Kept) {
      kept_[p.index] = v;
    } else if (p.place == Place::Statistic) {
      SetStatistic(p.index, v);
    }
  }
  FlowValue ComputeStatistic(int slot) const;
  const Statistics& ComputedStatistics() const;
  void SetStatistic(int index, FlowValue v);
  static void Grow(ListBlock*& list, int64_t v);

  std::array<FlowValue, kNumKept> kept_{};
  std::array<ListBlock*, kNumLists> lists_{};
  char* texts_ = nullptr;        // the text block of slots 0 to 4
  Statistics* stats_ = nullptr;  // nullptr until a statistic is set
  uint32_t id_ = NewId();        // tells this record from one made before at its address
  bool minPackets_ = false;      // minPacketsBool
  bool stale_ = false;
  static uint32_t NewId();
};

// Appends the text form of slot's value (as the flow report shows it) to out.
void AppendSlotText(std::string& out, const FlowRecord& record, int slot);

}  // namespace common
