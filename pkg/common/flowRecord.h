// The flow record: a fixed row of 50 typed slots, addressed by index (constants::Key gives
// the index of a slot name at compile time).
//
// Each slot holds one FlowValue, a union over the eight kinds; the kind of a slot is fixed
// by kSlotKinds for the whole life of the record, so it is not stored with the value.
// Texts live in one block owned by the record; lists are bounded growable arrays that
// never shrink.
#pragma once

#include <array>
#include <cstdint>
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
    Kind::Text,     Kind::Text,     Kind::Text,     Kind::Text,     Kind::Text,  // 0-4
    Kind::Duration,                                                            // 5
    Kind::Integer,  Kind::Integer,  Kind::Integer,  Kind::Integer,              // 6-9
    Kind::Real,     Kind::Real,                                                 // 10-11
    Kind::Integer,  Kind::Integer,  Kind::Integer,  Kind::Integer,              // 12-15
    Kind::Real,     Kind::Real,     Kind::Real,     Kind::Real,                 // 16-19
    Kind::Integer,  Kind::Integer,  Kind::Integer,  Kind::Integer,              // 20-23
    Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration,  // 24-28
    Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration,  // 29-33
    Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration, Kind::Duration,  // 34-38
    Kind::Timestamp, Kind::Timestamp, Kind::Timestamp, Kind::Timestamp,         // 39-42
    Kind::Boolean,                                                              // 43
    Kind::IntegerList, Kind::IntegerList,                                       // 44-45
    Kind::DurationList, Kind::DurationList, Kind::DurationList,                 // 46-48
    Kind::IntegerList,                                                          // 49
};

// The storage of a list slot: a header and its entries in one heap block, allocated at the
// first append and grown through 4, 8, 16, 24, 32, 48, 64 and 83 entries (a flow's lists
// never hold more than 83), doubling beyond that. An empty list has no block.
struct ListBlock {
  uint32_t size;
  uint32_t capacity;
  // capacity entries follow the header
  int64_t* Items() { return reinterpret_cast<int64_t*>(this + 1); }
  const int64_t* Items() const { return reinterpret_cast<const int64_t*>(this + 1); }
};

// One slot value. Its kind is the slot's (kSlotKinds), so it is not stored; the payload's
// meaning follows that kind.
union FlowValue {
  int64_t integer;    // Integer, Duration (nanoseconds), Timestamp (nanoseconds)
  double real;        // Real
  bool boolean;       // Boolean
  uint64_t text;      // Text: offset (low 32 bits) and length (high 32 bits) in the text block
  ListBlock* list;    // IntegerList, DurationList (nullptr while empty)
  FlowValue() : integer(0) {}
};
static_assert(sizeof(FlowValue) == 8);

class FlowRecord {
 public:
  // A record with every slot of its kind and zero value, lists empty, texts empty.
  FlowRecord();
  FlowRecord(const FlowRecord&) = delete;
  FlowRecord& operator=(const FlowRecord&) = delete;
  ~FlowRecord();

  static Kind KindOf(int slot) { return kSlotKinds[slot]; }

  std::string_view Text(int slot) const;
  int64_t Integer(int slot) const { return slots_[slot].integer; }
  double Real(int slot) const { return slots_[slot].real; }
  int64_t Duration(int slot) const { return slots_[slot].integer; }
  textform::Timestamp Timestamp(int slot) const { return {slots_[slot].integer}; }
  bool Boolean(int slot) const { return slots_[slot].boolean; }
  std::span<const int64_t> List(int slot) const {
    const ListBlock* b = slots_[slot].list;
    return b == nullptr ? std::span<const int64_t>() : std::span<const int64_t>(b->Items(), b->size);
  }

  // Sets the five text slots 0 to 4 at once from the fields of a flow key.
  void SetTexts(std::span<const std::string_view, 5> fields);
  void SetInteger(int slot, int64_t v) { slots_[slot].integer = v; }
  void SetReal(int slot, double v) { slots_[slot].real = v; }
  void SetDuration(int slot, int64_t ns) { slots_[slot].integer = ns; }
  void SetTimestamp(int slot, textform::Timestamp t) { slots_[slot].integer = t.ns; }
  void SetBoolean(int slot, bool v) { slots_[slot].boolean = v; }
  // Whether the values computed from the lists are behind the lists: set by an update that
  // only appends and counts, cleared once those values are computed again.
  bool Stale() const { return stale_; }
  void SetStale(bool v) { stale_ = v; }
  void Append(int slot, int64_t v) {
    ListBlock* b = slots_[slot].list;
    if (b != nullptr && b->size < b->capacity) {
      b->Items()[b->size++] = v;
    } else {
      Grow(slot, v);
    }
  }

 private:
  void Grow(int slot, int64_t v);

  std::array<FlowValue, constants::kNumSlots> slots_;
  char* texts_ = nullptr;  // the text block of slots 0 to 4
  bool stale_ = false;
};

// Appends the text form of slot's value (as the flow report shows it) to out.
void AppendSlotText(std::string& out, const FlowRecord& record, int slot);

}  // namespace common
