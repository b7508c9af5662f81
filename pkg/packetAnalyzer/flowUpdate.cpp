#include "pkg/packetAnalyzer/flowUpdate.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "pkg/common/common.h"
#include "pkg/constants/constants.h"

namespace packetAnalyzer {

namespace {

using common::FlowRecord;
using constants::Key;
using textform::Timestamp;

// The slots of one direction.
struct DirectionSlots {
  int sizeArr, flowLength, prevTime, iatTotal, iatArr, iatMean, iatStd, iatMin, iatMax;
  int sizeTotal, sizeMean;
};

constexpr DirectionSlots kFwd = {
    Key("fwdPacketSizeArr"), Key("fwdFlowLength"), Key("fwdFlowPrevTime"), Key("fwdIATTotal"),
    Key("fwdIATArr"),        Key("fwdIATMean"),    Key("fwdIATStd"),       Key("fwdIATMin"),
    Key("fwdIATMax"),        Key("fwdPacketSizeTotal"), Key("fwdPacketSizeMean"),
};
constexpr DirectionSlots kBwd = {
    Key("bwdPacketSizeArr"), Key("bwdFlowLength"), Key("bwdFlowPrevTime"), Key("bwdIATTotal"),
    Key("bwdIATArr"),        Key("bwdIATMean"),    Key("bwdIATStd"),       Key("bwdIATMin"),
    Key("bwdIATMax"),        Key("bwdPacketSizeTotal"), Key("bwdPacketSizeMean"),
};

// The first five fields of a tuple text split at "--"; missing fields stay empty.
std::array<std::string_view, 5> FirstFiveFields(std::string_view text) {
  std::array<std::string_view, 5> fields{};
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t sep = text.find("--", start);
    if (sep == std::string_view::npos) {
      fields[i] = text.substr(start);
      break;
    }
    fields[i] = text.substr(start, sep - start);
    start = sep + 2;
  }
  return fields;
}

// Steps of an update for the packet's own direction: the size lists, the count, the gap of
// the direction and its statistics.
void UpdateDirection(FlowRecord& r, const DirectionSlots& d, int64_t packetSize,
                     Timestamp packetTime) {
  r.Append(d.sizeArr, packetSize);
  r.Append(Key("packetSizeArr"), packetSize);
  const int64_t length = r.Integer(d.flowLength) + 1;
  r.SetInteger(d.flowLength, length);
  if (length == 1) {
    // The first packet of this direction in a flow the other direction created.
    r.SetTimestamp(d.prevTime, packetTime);
    return;
  }
  const int64_t gap = textform::Sub(packetTime, r.Timestamp(d.prevTime));
  r.SetDuration(d.iatTotal, common::WrapAdd(r.Duration(d.iatTotal), gap));
  r.Append(d.iatArr, gap);
  const auto gaps = r.List(d.iatArr);
  const auto [lo, hi] = common::MinMaxTimeDuration(gaps);
  r.SetDuration(d.iatMean, common::MeanTimeDuration(gaps));
  r.SetDuration(d.iatStd, common::StdDevTimeDuration(gaps));
  r.SetDuration(d.iatMin, lo);
  r.SetDuration(d.iatMax, hi);
  r.SetTimestamp(d.prevTime, packetTime);
}

}  // namespace

void InitRecord(FlowRecord& r, const FlowTuple& key, Direction direction, int64_t packetSize,
                Timestamp packetTime) {
  // Rendered once per flow; the buffer is reused from flow to flow.
  thread_local std::string text;
  text.clear();
  AppendTupleText(text, key);
  const auto fields = FirstFiveFields(text);
  r.SetTexts(fields);

  // A default-made record already holds zero in every other slot: durations, the
  // per-direction values, the gap statistics, minPacketsBool and the empty lists.
  r.SetDuration(Key("flowDuration"), 0);
  r.SetInteger(Key("flowLength"), 1);
  r.SetInteger(Key("packetSizeTotal"), packetSize);
  r.SetReal(Key("packetSizeMean"), static_cast<double>(packetSize));
  r.SetReal(Key("packetSizeStd"), 0.0);
  r.SetInteger(Key("packetSizeMin"), packetSize);
  r.SetInteger(Key("packetSizeMax"), packetSize);
  r.SetTimestamp(Key("flowStartTime"), packetTime);
  r.SetTimestamp(Key("flowPrevTime"), packetTime);
  r.SetTimestamp(Key("fwdFlowPrevTime"), packetTime);
  r.SetTimestamp(Key("bwdFlowPrevTime"), packetTime);
  r.SetBoolean(Key("minPacketsBool"), false);
  r.Append(Key("packetSizeArr"), packetSize);

  const DirectionSlots& d = direction == Direction::Fwd ? kFwd : kBwd;
  r.Append(d.sizeArr, packetSize);
  r.SetInteger(d.sizeTotal, packetSize);
  r.SetReal(d.sizeMean, static_cast<double>(packetSize));
  r.SetInteger(d.flowLength, 1);
}

Flow& CreateFlow(FlowTable& table, const FlowTuple& key, Direction direction, int64_t packetSize,
                 Timestamp packetTime) {
  Flow& flow = table.Insert(key);
  InitRecord(flow.record, key, direction, packetSize, packetTime);
  return flow;
}

void UpdateFlow(FlowRecord& r, Direction direction, int64_t packetSize, Timestamp packetTime) {
  // 1. The cap.
  if (r.Integer(Key("flowLength")) > kMaxFlowLength - 1) return;

  // 2. The gap from the flow's previous packet.
  r.Append(Key("IATArr"), textform::Sub(packetTime, r.Timestamp(Key("flowPrevTime"))));

  // 3, 4. The packet's direction.
  int64_t fwdPacketSize = 0;
  int64_t bwdPacketSize = 0;
  if (direction == Direction::Fwd) {
    UpdateDirection(r, kFwd, packetSize, packetTime);
    fwdPacketSize = packetSize;
  } else if (direction == Direction::Bwd) {
    UpdateDirection(r, kBwd, packetSize, packetTime);
    bwdPacketSize = packetSize;
  }

  // 5, 6.
  r.SetDuration(Key("flowDuration"), textform::Sub(packetTime, r.Timestamp(Key("flowStartTime"))));
  const int64_t flowLength = r.Integer(Key("flowLength")) + 1;
  r.SetInteger(Key("flowLength"), flowLength);

  // 7. The combined gap list: forward gaps, then backward gaps. Each counted packet after
  // the first of its direction adds one gap, so the list is shorter than the cap.
  std::array<int64_t, kMaxFlowLength> combined;
  const auto fwdGaps = r.List(Key("fwdIATArr"));
  const auto bwdGaps = r.List(Key("bwdIATArr"));
  size_t n = 0;
  for (int64_t g : fwdGaps) {
    if (n < combined.size()) combined[n++] = g;
  }
  for (int64_t g : bwdGaps) {
    if (n < combined.size()) combined[n++] = g;
  }
  const std::span<const int64_t> gaps(combined.data(), n);

  // 8-10. Overall gap statistics.
  r.SetDuration(Key("IATTotal"),
                common::WrapAdd(r.Duration(Key("fwdIATTotal")), r.Duration(Key("bwdIATTotal"))));
  const auto [gapMin, gapMax] = common::MinMaxTimeDuration(gaps);
  r.SetDuration(Key("IATMin"), gapMin);
  r.SetDuration(Key("IATMax"), gapMax);
  r.SetDuration(Key("IATMean"), common::MeanTimeDuration(gaps));
  if (gaps.size() > 1) r.SetDuration(Key("IATStd"), common::StdDevTimeDuration(gaps));

  // 11.
  r.SetTimestamp(Key("flowPrevTime"), packetTime);

  // 12-16. Per-direction size statistics.
  const auto fwdSizes = r.List(Key("fwdPacketSizeArr"));
  const auto bwdSizes = r.List(Key("bwdPacketSizeArr"));
  const auto [fwdMin, fwdMax] = common::MinMax(fwdSizes);
  const auto [bwdMin, bwdMax] = common::MinMax(bwdSizes);
  const int64_t fwdTotal = common::WrapAdd(r.Integer(Key("fwdPacketSizeTotal")), fwdPacketSize);
  const int64_t bwdTotal = common::WrapAdd(r.Integer(Key("bwdPacketSizeTotal")), bwdPacketSize);
  r.SetInteger(Key("fwdPacketSizeTotal"), fwdTotal);
  r.SetInteger(Key("bwdPacketSizeTotal"), bwdTotal);
  r.SetReal(Key("fwdPacketSizeMean"), common::Mean(fwdSizes));
  r.SetReal(Key("bwdPacketSizeMean"), common::Mean(bwdSizes));
  r.SetReal(Key("fwdPacketSizeStd"), common::StdDev(fwdSizes));
  r.SetReal(Key("bwdPacketSizeStd"), common::StdDev(bwdSizes));
  r.SetInteger(Key("fwdPacketSizeMin"), fwdMin);
  r.SetInteger(Key("bwdPacketSizeMin"), bwdMin);
  r.SetInteger(Key("fwdPacketSizeMax"), fwdMax);
  r.SetInteger(Key("bwdPacketSizeMax"), bwdMax);

  // 17, 18. Sizes over both directions.
  r.SetInteger(Key("packetSizeTotal"), common::WrapAdd(fwdTotal, bwdTotal));
  const auto sizes = r.List(Key("packetSizeArr"));
  const auto [sizeMin, sizeMax] = common::MinMax(sizes);
  r.SetInteger(Key("packetSizeMin"), sizeMin);
  r.SetInteger(Key("packetSizeMax"), sizeMax);
  r.SetReal(Key("packetSizeMean"), common::Mean(sizes));
  r.SetReal(Key("packetSizeStd"), common::StdDev(sizes));

  // 19.
  if (flowLength >= kMinPackets) r.SetBoolean(Key("minPacketsBool"), true);
}

}  // namespace packetAnalyzer
