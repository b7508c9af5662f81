#include "pkg/packetAnalyzer/flowUpdate.h"

#include "pkg/common/common.h"
#include "pkg/slots/slots.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {

namespace {

using common::FlowRecord;
using slots::Key;
using timepoint::Timestamp;

// timepoint::Difference without its call for two real times whose difference fits in 64 bits,
// as every pair in a capture does: the same value, since the zero time is the only one it
// widens.
int64_t Gap(Timestamp later, Timestamp earlier) {
  int64_t d = 0;
  if (!later.IsZero() && !earlier.IsZero() && !__builtin_sub_overflow(later.ns, earlier.ns, &d)) {
    return d;
  }
  return timepoint::Difference(later, earlier);
}

// The slots of one direction.
struct DirectionSlots {
  int sizeArr, flowLength, prevTime, iatTotal, iatArr, sizeTotal;
};

constexpr DirectionSlots kFwd = {
    Key("fwdPacketSizeArr"), Key("fwdFlowLength"), Key("fwdFlowPrevTime"),
    Key("fwdIATTotal"),      Key("fwdIATArr"),     Key("fwdPacketSizeTotal"),
};
constexpr DirectionSlots kBwd = {
    Key("bwdPacketSizeArr"), Key("bwdFlowLength"), Key("bwdFlowPrevTime"),
    Key("bwdIATTotal"),      Key("bwdIATArr"),     Key("bwdPacketSizeTotal"),
};

// Steps of an update for the packet's own direction: the size lists, the count, the gap of
// the direction and its total, the size total.
void UpdateDirection(FlowRecord& r, const DirectionSlots& d, int64_t packetSize,
                     Timestamp packetTime) {
  r.Append(d.sizeArr, packetSize);
  r.Append(Key("packetSizeArr"), packetSize);
  const int64_t length = r.Integer(d.flowLength) + 1;
  r.SetInteger(d.flowLength, length);
  if (length == 1) {
    // The first packet of this direction in a flow the other direction created.
    r.SetTimestamp(d.prevTime, packetTime);
  } else {
    const int64_t gap = Gap(packetTime, r.Timestamp(d.prevTime));
    r.SetDuration(d.iatTotal, common::WrapAdd(r.Duration(d.iatTotal), gap));
    r.Append(d.iatArr, gap);
    r.SetTimestamp(d.prevTime, packetTime);
  }
  r.SetInteger(d.sizeTotal, common::WrapAdd(r.Integer(d.sizeTotal), packetSize));
}

}  // namespace

void InitRecord(FlowRecord& r, Direction direction, int64_t packetSize, Timestamp packetTime) {
  // A default-made record already holds zero in every other slot: durations, the
  // per-direction values, minPacketsBool and the empty lists.
  r.SetInteger(Key("flowLength"), 1);
  r.SetInteger(Key("packetSizeTotal"), packetSize);
  r.SetTimestamp(Key("flowStartTime"), packetTime);
  r.SetTimestamp(Key("flowPrevTime"), packetTime);
  r.SetTimestamp(Key("fwdFlowPrevTime"), packetTime);
  r.SetTimestamp(Key("bwdFlowPrevTime"), packetTime);
  r.Append(Key("packetSizeArr"), packetSize);

  const DirectionSlots& d = direction == Direction::Fwd ? kFwd : kBwd;
  r.Append(d.sizeArr, packetSize);
  r.SetInteger(d.sizeTotal, packetSize);
  r.SetInteger(d.flowLength, 1);
}

void UpdateFlow(FlowRecord& r, Direction direction, int64_t packetSize, Timestamp packetTime) {
  // The cap.
  const int64_t before = r.Integer(Key("flowLength"));
  if (before > kMaxFlowLength - 1) return;

  // The gap from the flow's previous packet, whatever its direction (IATArr), is read by no
  // statistic, report, CSV column or feature: it is not stored, and that list stays empty.

  // The packet's direction: its sizes, count, gap and totals.
  if (direction == Direction::Fwd) {
    UpdateDirection(r, kFwd, packetSize, packetTime);
  } else if (direction == Direction::Bwd) {
    UpdateDirection(r, kBwd, packetSize, packetTime);
  }

  r.SetDuration(Key("flowDuration"), Gap(packetTime, r.Timestamp(Key("flowStartTime"))));
  const int64_t flowLength = before + 1;
  r.SetInteger(Key("flowLength"), flowLength);
  r.SetTimestamp(Key("flowPrevTime"), packetTime);
  r.SetDuration(Key("IATTotal"),
                common::WrapAdd(r.Duration(Key("fwdIATTotal")), r.Duration(Key("bwdIATTotal"))));
  r.SetInteger(Key("packetSizeTotal"), common::WrapAdd(r.Integer(Key("fwdPacketSizeTotal")),
                                                       r.Integer(Key("bwdPacketSizeTotal"))));
  if (flowLength >= kMinPackets) r.SetBoolean(Key("minPacketsBool"), true);
}

}  // namespace packetAnalyzer
