#include "pkg/common/flowRecord.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "pkg/common/blockPool.h"

namespace common {

namespace {

using blockPool::kListCapacities;

uint32_t NextCapacity(uint32_t capacity) {
  for (uint32_t c : kListCapacities) {
    if (c > capacity) return c;
  }
  return capacity * 2;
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

// A text block is preceded by a header holding its pool class (-1: from operator new).
struct TextHead {
  int32_t cls;
  uint32_t unused;
};
static_assert(sizeof(TextHead) == 8);

char* NewTexts(size_t bytes) {
  const size_t total = sizeof(TextHead) + bytes;
  int cls = blockPool::TextClass(total);
  void* p = cls >= 0 ? blockPool::Allocate(cls) : ::operator new(total);
  auto* head = static_cast<TextHead*>(p);
  head->cls = cls;
  return reinterpret_cast<char*>(head + 1);
}

void DeleteTexts(char* texts) {
  if (texts == nullptr) return;
  TextHead* head = reinterpret_cast<TextHead*>(texts) - 1;
  if (head->cls >= 0) {
    blockPool::Release(head, head->cls);
  } else {
    ::operator delete(head);
  }
}

}  // namespace

// Called when the block is missing or full, or when v is the list's first value that does not
// fit in 32 bits: the list moves to a block of the next capacity (the same one when it only
// widens), wide from then on if it was or must be.
void FlowRecord::Grow(int slot, int64_t v) {
  ListBlock* old = slots_[slot].list;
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
  slots_[slot].list = b;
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

FlowRecord::FlowRecord() {
  for (int i = 0; i < constants::kNumSlots; ++i) {
    switch (kSlotKinds[i]) {
      case Kind::IntegerList:
      case Kind::DurationList:
        slots_[i].list = nullptr;
        break;
      case Kind::Real:
        slots_[i].real = 0.0;
        break;
      default:
        slots_[i].integer = 0;  // also false, and the empty text
        break;
    }
  }
}

FlowRecord::~FlowRecord() {
  for (int i = 0; i < constants::kNumSlots; ++i) {
    if (kSlotKinds[i] == Kind::IntegerList || kSlotKinds[i] == Kind::DurationList) {
      DeleteListBlock(slots_[i].list);
    }
  }
  DeleteTexts(texts_);
}

std::string_view FlowRecord::Text(int slot) const {
  uint64_t t = slots_[slot].text;
  if (texts_ == nullptr) return {};
  return {texts_ + static_cast<uint32_t>(t), static_cast<size_t>(t >> 32)};
}

void FlowRecord::SetTexts(std::span<const std::string_view, 5> fields) {
  size_t total = 0;
  for (auto f : fields) total += f.size();
  char* block = NewTexts(total);
  size_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    std::memcpy(block + offset, fields[i].data(), fields[i].size());
    slots_[i].text =
        static_cast<uint64_t>(offset) | (static_cast<uint64_t>(fields[i].size()) << 32);
    offset += fields[i].size();
  }
  DeleteTexts(texts_);
  texts_ = block;
}

void AppendSlotText(std::string& out, const FlowRecord& record, int slot) {
  switch (record.KindOf(slot)) {
    case Kind::Text:
      out.append(record.Text(slot));
      break;
    case Kind::Integer:
      textform::AppendInt(out, record.Integer(slot));
      break;
    case Kind::Real:
      textform::AppendReal(out, record.Real(slot));
      break;
    case Kind::Duration:
      textform::AppendDuration(out, record.Duration(slot));
      break;
    case Kind::Timestamp:
      textform::AppendTimestamp(out, record.Timestamp(slot));
      break;
    case Kind::Boolean:
      textform::AppendBool(out, record.Boolean(slot));
      break;
    case Kind::IntegerList:
    case Kind::DurationList: {
      // Lists never appear in the report; shown as [a b c] for debugging.
      out.push_back('[');
      bool first = true;
      for (int64_t v : record.List(slot)) {
        if (!first) out.push_back(' ');
        first = false;
        if (record.KindOf(slot) == Kind::IntegerList) {
          textform::AppendInt(out, v);
        } else {
          textform::AppendDuration(out, v);
        }
      }
      out.push_back(']');
      break;
    }
  }
}

}  // namespace common
