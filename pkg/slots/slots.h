// The 50 slots of a flow: one table says, for every slot, its name (which is also its column
// in the statistics file), its line in the flow report, its kind, the lists a statistic is
// computed from and its place in the feature vector. Every other table of slots (names,
// kinds, labels, the statistics and their groups, the feature and rate positions) is derived
// from it at compile time, and `flowanalyzer-slots` prints it for the Python side.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace slots {

enum class Kind : uint8_t {
  Text,
  Integer,
  Real,
  Duration,   // nanoseconds
  Timestamp,  // nanoseconds since the epoch
  Boolean,
  IntegerList,
  DurationList,
};

// The lists a statistic is computed from: the sizes of every packet or of one direction, or
// the gaps between packets of both directions (the forward list followed by the backward
// one) or of one.
enum class Group : uint8_t { None, Sizes, FwdSizes, BwdSizes, Gaps, FwdGaps, BwdGaps };
inline constexpr int kNumGroups = 6;  // Sizes to BwdGaps

// What a statistic computes from its group's lists.
enum class Measure : uint8_t { None, Mean, Std, Min, Max };

struct Slot {
  std::string_view name;   // the record's name of the slot; its column name in the file
  std::string_view label;  // its line in the flow report, "" when it has none
  Kind kind;
  Group group = Group::None;  // a statistic's lists
  Measure measure = Measure::None;
  int8_t column = -1;   // its column in the statistics file (0 is the key), -1 when none
  int8_t feature = -1;  // its place in the feature vector, -1 when none
  // The place of the slot's count per time in the feature vector, and the label of its
  // report line per millisecond: -1 and "" when it has none.
  int8_t rate = -1;
  std::string_view rateLabel{};
};

// clang-format off
inline constexpr Slot kTable[] = {
    {"srcIP", "Source IP", Kind::Text, Group::None, Measure::None, 1},
    {"dstIP", "Dest IP", Kind::Text, Group::None, Measure::None, 2},
    {"protocol", "Protocol", Kind::Text, Group::None, Measure::None, 3},
    {"srcPort", "Source Port", Kind::Text, Group::None, Measure::None, 4},
    {"dstPort", "Dest Port", Kind::Text, Group::None, Measure::None, 5},
    {"flowDuration", "Flow Duration", Kind::Duration, Group::None, Measure::None, 6, 0},
    {"flowLength", "Flow Length", Kind::Integer, Group::None, Measure::None, 7, 1,
     33, "Flow Length Per Time(ms) : "},
    {"fwdFlowLength", "Forward Flow Length", Kind::Integer, Group::None, Measure::None, 8, 2,
     34, "Forward Flow Length Per Time(ms) : "},
    {"bwdFlowLength", "Backward Flow Length", Kind::Integer, Group::None, Measure::None, 9, 3,
     35, "Backward Flow Length Per Time(ms) : "},
    {"packetSizeTotal", "Packet Size Total", Kind::Integer, Group::None, Measure::None, 10, 4,
     36, "Packet Size Per Time(ms) : "},
    {"packetSizeMean", "Packet Size Mean", Kind::Real, Group::Sizes, Measure::Mean, 11, 5},
    {"packetSizeStd", "Packet Size Std", Kind::Real, Group::Sizes, Measure::Std, 12, 6},
    {"packetSizeMin", "Packet Size Min", Kind::Integer, Group::Sizes, Measure::Min, 13, 7},
    {"packetSizeMax", "Packet Size Max", Kind::Integer, Group::Sizes, Measure::Max, 14, 8},
    {"fwdPacketSizeTotal", "Forward Packet Size Total", Kind::Integer, Group::None, Measure::None,
     15, 9, 37, "Forward Packet Size Per Time(ms) : "},
    {"bwdPacketSizeTotal", "Backward Packet Size Total", Kind::Integer, Group::None, Measure::None,
     16, 10, 38, "Backward Packet Size Per Time(ms) : "},
    {"fwdPacketSizeMean", "Forward Packet Size Mean", Kind::Real, Group::FwdSizes, Measure::Mean, 17, 11},
    {"bwdPacketSizeMean", "Backward Packet Size Mean", Kind::Real, Group::BwdSizes, Measure::Mean, 18, 12},
    {"fwdPacketSizeStd", "Forward Packet Size Std", Kind::Real, Group::FwdSizes, Measure::Std, 19, 13},
    {"bwdPacketSizeStd", "Backward Packet Size Std", Kind::Real, Group::BwdSizes, Measure::Std, 20, 14},
    {"fwdPacketSizeMin", "Forward Packet Size Min", Kind::Integer, Group::FwdSizes, Measure::Min, 21, 15},
    {"bwdPacketSizeMin", "Backward Packet Size Min", Kind::Integer, Group::BwdSizes, Measure::Min, 22, 16},
    {"fwdPacketSizeMax", "Forward Packet Size Max", Kind::Integer, Group::FwdSizes, Measure::Max, 23, 17},
    {"bwdPacketSizeMax", "Backward Packet Size Max", Kind::Integer, Group::BwdSizes, Measure::Max, 24, 18},
    {"IATTotal", "IAT Total", Kind::Duration},
    {"IATMean", "IAT Mean", Kind::Duration, Group::Gaps, Measure::Mean, 25, 19},
    {"IATStd", "IAT Std", Kind::Duration, Group::Gaps, Measure::Std, 26, 20},
    {"IATMin", "IAT Min", Kind::Duration, Group::Gaps, Measure::Min, 27, 21},
    {"IATMax", "IAT Max", Kind::Duration, Group::Gaps, Measure::Max, 28, 22},
    {"fwdIATTotal", "Forward IAT Total", Kind::Duration, Group::None, Measure::None, 29, 23},
    {"bwdIATTotal", "Backward IAT Total", Kind::Duration, Group::None, Measure::None, 30, 24},
    {"fwdIATMean", "Forward IAT Mean", Kind::Duration, Group::FwdGaps, Measure::Mean, 31, 25},
    {"bwdIATMean", "Backward IAT Mean", Kind::Duration, Group::BwdGaps, Measure::Mean, 32, 26},
    {"fwdIATStd", "Forward IAT Std", Kind::Duration, Group::FwdGaps, Measure::Std, 33, 27},
    {"bwdIATStd", "Backward IAT Std", Kind::Duration, Group::BwdGaps, Measure::Std, 34, 28},
    {"fwdIATMin", "Forward IAT Min", Kind::Duration, Group::FwdGaps, Measure::Min, 35, 29},
    {"bwdIATMin", "Backward IAT Min", Kind::Duration, Group::BwdGaps, Measure::Min, 36, 30},
    {"fwdIATMax", "Forward IAT Max", Kind::Duration, Group::FwdGaps, Measure::Max, 37, 31},
    {"bwdIATMax", "Backward IAT Max", Kind::Duration, Group::BwdGaps, Measure::Max, 38, 32},
    {"flowStartTime", "Flow Start Time", Kind::Timestamp},
    {"flowPrevTime", "Flow Latest Time", Kind::Timestamp},
    {"fwdFlowPrevTime", "", Kind::Timestamp},
    {"bwdFlowPrevTime", "", Kind::Timestamp},
    {"minPacketsBool", "", Kind::Boolean},
    {"fwdPacketSizeArr", "", Kind::IntegerList},
    {"bwdPacketSizeArr", "", Kind::IntegerList},
    {"fwdIATArr", "", Kind::DurationList},
    {"bwdIATArr", "", Kind::DurationList},
    {"IATArr", "", Kind::DurationList},
    {"packetSizeArr", "", Kind::IntegerList},
};
// clang-format on

inline constexpr int kNumSlots = static_cast<int>(std::size(kTable));

// The index of a slot name at compile time; a name that is not in the table does not compile.
consteval int Key(std::string_view name) {
  for (int i = 0; i < kNumSlots; ++i) {
    if (kTable[i].name == name) return i;
  }
  throw "unknown slot name";
}

namespace detail {

template <typename T, typename F>
constexpr std::array<T, kNumSlots> EachSlot(F f) {
  std::array<T, kNumSlots> out{};
  for (int i = 0; i < kNumSlots; ++i) out[i] = f(kTable[i]);
  return out;
}

template <typename F>
constexpr int CountSlots(F f) {
  int n = 0;
  for (const Slot& s : kTable) n += f(s) ? 1 : 0;
  return n;
}

constexpr bool IsList(Kind k) { return k == Kind::IntegerList || k == Kind::DurationList; }

// The slots that have a place (a column, a feature) by that place; two slots at one place,
// or a place without a slot, do not compile.
template <int N, typename F>
constexpr std::array<int, N> ByPlace(F place) {
  std::array<int, N> out{};
  for (int& o : out) o = -1;
  for (int i = 0; i < kNumSlots; ++i) {
    const int p = place(kTable[i]);
    if (p < 0) continue;
    if (p >= N || out[p] != -1) throw "two slots at one place, or a place out of range";
    out[p] = i;
  }
  for (int o : out) {
    if (o < 0) throw "a place without a slot";
  }
  return out;
}

}  // namespace detail

inline constexpr std::array<std::string_view, kNumSlots> kNames =
    detail::EachSlot<std::string_view>([](const Slot& s) { return s.name; });
inline constexpr std::array<Kind, kNumSlots> kKinds =
    detail::EachSlot<Kind>([](const Slot& s) { return s.kind; });

constexpr bool IsStatistic(int slot) { return kTable[slot].measure != Measure::None; }
constexpr bool IsList(int slot) { return detail::IsList(kTable[slot].kind); }

// The labelled slots: the first kNumLabels, in the report's order.
inline constexpr int kNumLabels =
    detail::CountSlots([](const Slot& s) { return !s.label.empty(); });
inline constexpr std::array<std::string_view, kNumLabels> kLabels = [] {
  std::array<std::string_view, kNumLabels> out{};
  for (int i = 0; i < kNumLabels; ++i) {
    if (kTable[i].label.empty()) throw "the labelled slots come first";
    out[i] = kTable[i].label;
  }
  return out;
}();

// The identity texts: the first slots, in the key's order.
inline constexpr int kNumTexts =
    detail::CountSlots([](const Slot& s) { return s.kind == Kind::Text; });
static_assert(kNumTexts == 5);

inline constexpr int kNumStatistics =
    detail::CountSlots([](const Slot& s) { return s.measure != Measure::None; });
inline constexpr int kNumLists =
    detail::CountSlots([](const Slot& s) { return detail::IsList(s.kind); });
// The values kept as they are set: every slot but the texts, the flag, the lists and the
// statistics.
inline constexpr int kNumKept = detail::CountSlots([](const Slot& s) {
  return s.kind != Kind::Text && s.kind != Kind::Boolean && !detail::IsList(s.kind) &&
         s.measure == Measure::None;
});

// The feature vector: the slots of its statistics in order, then the counts it divides by
// the duration.
inline constexpr int kNumStatFeatures =
    detail::CountSlots([](const Slot& s) { return s.feature >= 0; });
inline constexpr int kNumRates = detail::CountSlots([](const Slot& s) { return s.rate >= 0; });
inline constexpr int kNumFeatures = kNumStatFeatures + kNumRates;
inline constexpr std::array<int, kNumStatFeatures> kStatisticSlots =
    detail::ByPlace<kNumStatFeatures>([](const Slot& s) { return int{s.feature}; });
inline constexpr std::array<int, kNumRates> kRateSlots = detail::ByPlace<kNumRates>(
    [](const Slot& s) { return s.rate < 0 ? -1 : s.rate - kNumStatFeatures; });

// The statistics file's columns: the key, then the slots of columns 1 on.
inline constexpr int kNumColumns =
    1 + detail::CountSlots([](const Slot& s) { return s.column >= 0; });
inline constexpr std::array<int, kNumColumns - 1> kColumnSlots =
    detail::ByPlace<kNumColumns - 1>([](const Slot& s) { return s.column - 1; });
inline constexpr std::string_view kKeyColumn = "fiveTuple";

// The four statistics of one group, by slot, and the lists they are computed from.
struct GroupSlots {
  Group group;
  bool gaps;                 // durations in whole microseconds, rather than sizes
  int list;                  // the list slot
  int secondList;            // the list that follows it (the overall gaps), -1: none
  bool extremesAfterUpdate;  // a direction's size extremes stay 0 until the flow's first update
  int mean, std, min, max;
};

namespace detail {
constexpr int StatisticOf(Group g, Measure m) {
  for (int i = 0; i < kNumSlots; ++i) {
    if (kTable[i].group == g && kTable[i].measure == m) return i;
  }
  throw "a group without one of its four statistics";
}
constexpr GroupSlots MakeGroup(Group g, bool gaps, int list, int second, bool afterUpdate) {
  return {g,
          gaps,
          list,
          second,
          afterUpdate,
          StatisticOf(g, Measure::Mean),
          StatisticOf(g, Measure::Std),
          StatisticOf(g, Measure::Min),
          StatisticOf(g, Measure::Max)};
}
}  // namespace detail

inline constexpr std::array<GroupSlots, kNumGroups> kGroups = {
    detail::MakeGroup(Group::Sizes, false, Key("packetSizeArr"), -1, false),
    detail::MakeGroup(Group::FwdSizes, false, Key("fwdPacketSizeArr"), -1, true),
    detail::MakeGroup(Group::BwdSizes, false, Key("bwdPacketSizeArr"), -1, true),
    detail::MakeGroup(Group::Gaps, true, Key("fwdIATArr"), Key("bwdIATArr"), false),
    detail::MakeGroup(Group::FwdGaps, true, Key("fwdIATArr"), -1, false),
    detail::MakeGroup(Group::BwdGaps, true, Key("bwdIATArr"), -1, false),
};
static_assert(kNumStatistics == 4 * kNumGroups, "every statistic belongs to one group");

// The counts the rest of the program is built for.
static_assert(kNumSlots == 50 && kNumLabels == 41 && kNumKept == 14 && kNumLists == 6);
static_assert(kNumStatFeatures == 33 && kNumFeatures == 39 && kNumColumns == 39);
// The statistics file's numbers are the first features, in their order.
static_assert([] {
  for (int k = 0; k < kNumStatFeatures; ++k) {
    if (kTable[kStatisticSlots[k]].column != kNumTexts + 1 + k) return false;
  }
  return true;
}());
// The printed table is plain comma-separated text.
static_assert([] {
  for (const Slot& s : kTable) {
    for (std::string_view t : {s.name, s.label, s.rateLabel}) {
      if (t.find_first_of(",\"\n") != std::string_view::npos) return false;
    }
  }
  return true;
}());

// The text name of a kind, as `flowanalyzer-slots` prints it.
constexpr std::string_view KindName(Kind k) {
  constexpr std::string_view kNamesOfKinds[] = {"text",         "integer",      "real",
                                                "duration",     "timestamp",    "boolean",
                                                "integer_list", "duration_list"};
  return kNamesOfKinds[static_cast<int>(k)];
}
constexpr std::string_view GroupName(Group g) {
  constexpr std::string_view kNamesOfGroups[] = {"",     "sizes",    "fwd_sizes", "bwd_sizes",
                                                 "gaps", "fwd_gaps", "bwd_gaps"};
  return kNamesOfGroups[static_cast<int>(g)];
}
constexpr std::string_view MeasureName(Measure m) {
  constexpr std::string_view kNamesOfMeasures[] = {"", "mean", "std", "min", "max"};
  return kNamesOfMeasures[static_cast<int>(m)];
}

}  // namespace slots
