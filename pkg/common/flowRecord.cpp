#include "pkg/common/flowRecord.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "pkg/common/blockPool.h"
#include "pkg/common/common.h"

namespace common {

namespace {

using blockPool::kListCapacities;
using constants::Key;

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

// A text block is preceded by a header holding its pool class (-1: from operator new) and
// where each of the five texts ends.
struct TextHead {
  int16_t cls;
  uint16_t ends[5];
};
static_assert(sizeof(TextHead) == 12);

TextHead* HeadOf(char* texts) { return reinterpret_cast<TextHead*>(texts) - 1; }

char* NewTexts(size_t bytes) {
  const size_t total = sizeof(TextHead) + bytes;
  int cls = blockPool::TextClass(total);
  void* p = cls >= 0 ? blockPool::Allocate(cls) : ::operator new(total);
  auto* head = static_cast<TextHead*>(p);
  head->cls = static_cast<int16_t>(cls);
  return reinterpret_cast<char*>(head + 1);
}

void DeleteTexts(char* texts) {
  if (texts == nullptr) return;
  TextHead* head = HeadOf(texts);
  if (head->cls >= 0) {
    blockPool::Release(head, head->cls);
  } else {
    ::operator delete(head);
  }
}

// The statistics block takes the text class of its size.
const int kStatisticsClass = blockPool::TextClass(sizeof(Statistics));
static_assert(blockPool::TextClass(sizeof(Statistics)) >= 0);

// The places of the slots: texts 0-4, then every kept value, statistic and list once.
static_assert(kSlotPlaces[Key("IATArr")].place == Place::List);
constexpr bool PlacesCoverEachIndexOnce() {
  int kept = 0, statistics = 0, lists = 0;
  for (const SlotPlace p : kSlotPlaces) {
    if (p.place == Place::Kept && p.index == kept) ++kept;
    if (p.place == Place::Statistic && p.index == statistics) ++statistics;
    if (p.place == Place::List && p.index == lists) ++lists;
  }
  return kept == kNumKept && statistics == kNumStatistics && lists == kNumLists;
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

// The four statistics of one list (or, for the overall gaps, of two lists in turn), by slot.
struct Group {
  bool gaps;
  int list, secondList;  // secondList -1: none
  int mean, std, min, max;
  // A direction's size extremes stay 0 until the flow's first update (flowLength > 1).
  bool extremesAfterUpdate;
};
constexpr Group kGroups[] = {
    {false, Key("packetSizeArr"), -1, Key("packetSizeMean"), Key("packetSizeStd"),
     Key("packetSizeMin"), Key("packetSizeMax"), false},
    {false, Key("fwdPacketSizeArr"), -1, Key("fwdPacketSizeMean"), Key("fwdPacketSizeStd"),
     Key("fwdPacketSizeMin"), Key("fwdPacketSizeMax"), true},
    {false, Key("bwdPacketSizeArr"), -1, Key("bwdPacketSizeMean"), Key("bwdPacketSizeStd"),
     Key("bwdPacketSizeMin"), Key("bwdPacketSizeMax"), true},
    {true, Key("fwdIATArr"), Key("bwdIATArr"), Key("IATMean"), Key("IATStd"), Key("IATMin"),
     Key("IATMax"), false},
    {true, Key("fwdIATArr"), -1, Key("fwdIATMean"), Key("fwdIATStd"), Key("fwdIATMin"),
     Key("fwdIATMax"), false},
    {true, Key("bwdIATArr"), -1, Key("bwdIATMean"), Key("bwdIATStd"), Key("bwdIATMin"),
     Key("bwdIATMax"), false},
};

constexpr bool GroupsCoverEachStatisticOnce() {
  int seen[kNumStatistics] = {};
  for (const Group& g : kGroups) {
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
void ComputeGroup(const Group& g, std::span<const int64_t> first, std::span<const int64_t> second,
                  bool updated, Statistics& out) {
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

// The five lists that hold sizes and gaps.
constexpr std::array<int, 5> kStatisticsLists = {Key("packetSizeArr"), Key("fwdPacketSizeArr"),
                                                 Key("bwdPacketSizeArr"), Key("fwdIATArr"),
                                                 Key("bwdIATArr")};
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
  for (const Group& g : kGroups) {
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
  DeleteTexts(texts_);
  if (stats_ != nullptr) blockPool::Release(stats_, kStatisticsClass);
}

std::string_view FlowRecord::Text(int slot) const {
  if (texts_ == nullptr || kSlotPlaces[slot].place != Place::Text) return {};
  const TextHead* head = HeadOf(texts_);
  const size_t start = slot == 0 ? 0 : head->ends[slot - 1];
  return {texts_ + start, head->ends[slot] - start};
}

void FlowRecord::SetTexts(std::span<const std::string_view, 5> fields) {
  size_t total = 0;
  for (auto f : fields) total += f.size();
  if (total > UINT16_MAX) throw std::length_error("flow record texts longer than 65535 bytes");
  char* block = NewTexts(total);
  TextHead* head = HeadOf(block);
  size_t offset = 0;
  for (int i = 0; i < 5; ++i) {
    std::memcpy(block + offset, fields[i].data(), fields[i].size());
    offset += fields[i].size();
    head->ends[i] = static_cast<uint16_t>(offset);
  }
  DeleteTexts(texts_);
  texts_ = block;
}

uint32_t FlowRecord::NewId() {
  static std::atomic<uint32_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace {

// The statistics the thread computed last, and what they were computed from: a record (its
// address and id), the sizes of its five lists that hold sizes and gaps, and whether it had
// been updated. Lists only grow, so equal sizes mean equal lists.
struct StatisticsMemo {
  const FlowRecord* record = nullptr;
  uint32_t id = 0;
  bool updated = false;
  std::array<uint32_t, 5> sizes{};
  Statistics values;
};
constinit thread_local StatisticsMemo memo;

}  // namespace

const Statistics& FlowRecord::ComputedStatistics() const {
  if (memo.record != this || memo.id != id_) memo.record = nullptr;
  const bool updated = Integer(Key("flowLength")) > 1;
  std::array<uint32_t, 5> sizes;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] = static_cast<uint32_t>(List(kStatisticsLists[i]).size());
  }
  if (memo.record == nullptr || memo.updated != updated || memo.sizes != sizes) {
    ComputeAll(*this, updated, memo.values);
    memo.record = this;
    memo.id = id_;
    memo.updated = updated;
    memo.sizes = sizes;
  }
  return memo.values;
}

FlowValue FlowRecord::ComputeStatistic(int slot) const {
  return ComputedStatistics().values[kSlotPlaces[slot].index];
}

Statistics FlowRecord::AllStatistics() const {
  return stats_ != nullptr ? *stats_ : ComputedStatistics();
}

void FlowRecord::SetStatistic(int index, FlowValue v) {
  if (stats_ == nullptr) {
    const Statistics s = AllStatistics();
    stats_ = new (blockPool::Allocate(kStatisticsClass)) Statistics(s);
  }
  stats_->values[index] = v;
}

// A stale record has been updated, so a direction's size extremes are those of its list.
void FlowRecord::RefreshStatistics() {
  if (!stale_) return;
  stale_ = false;
  if (stats_ == nullptr) return;
  Statistics s;
  ComputeAll(*this, true, s);
  if (List(Key("fwdIATArr")).size() + List(Key("bwdIATArr")).size() <= 1) {
    At(s, Key("IATStd")) = At(*stats_, Key("IATStd"));
  }
  *stats_ = s;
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
