// The flow record: a fixed row of 50 typed slots, addressed by index (constants::Key gives
// the index of a slot name at compile time).
//
// Each slot holds one FlowValue, a union over the eight kinds; the kind of a slot is fixed
// by kSlotKinds for the whole life of the record, so it is not stored with the value.
// Texts live in one block owned by the record; lists are bounded growable arrays that
// never shrink.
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
// first append and grown through 4, 8, 16, 24, 32, 48, 64 and 83 entries (a flow's lists
// never hold more than 83), doubling beyond that. An empty list has no block.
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
  bool boolean;     // Boolean
  uint64_t text;    // Text: offset (low 32 bits) and length (high 32 bits) in the text block
  ListBlock* list;  // IntegerList, DurationList (nullptr while empty)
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
  ListView List(int slot) const { return ListView(slots_[slot].list); }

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
    if (b != nullptr && !b->wide && b->size < b->capacity && static_cast<int32_t>(v) == v) {
      b->Narrow()[b->size++] = static_cast<int32_t>(v);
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
