#include "pkg/packetAnalyzer/flowUpdate.h"

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "decoder/decoder.h"
#include "pkg/common/common.h"
#include "pkg/slots/slots.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {

namespace {

using common::FlowRecord;
using slots::Key;
using timepoint::Timestamp;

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

// Sets the five text slots from the key: the addresses and the protocol's name, then the
// ports of the first port part, the first five fields of the key's text. A key without IPv4
// has an empty first field followed by its ports, as its text has; missing fields stay
// empty. The buffer is reused from flow to flow.
void SetKeyTexts(FlowRecord& r, const FlowTuple& key) {
  thread_local std::string buffer;
  buffer.clear();
  std::array<size_t, 5> ends{};
  size_t fields = 0;
  if (key.hasIPv4) {
    AppendIPv4(buffer, key.src);
    ends[fields++] = buffer.size();
    AppendIPv4(buffer, key.dst);
    ends[fields++] = buffer.size();
    buffer.append(decoder::ProtocolName(key.protocol));
  }
  ends[fields++] = buffer.size();
  for (size_t i = 0; i < size_t{key.partCount} * 2 && fields < ends.size(); ++i) {
    decoder::AppendPortText(buffer, key.ports[i].port, key.ports[i].nameId);
    ends[fields++] = buffer.size();
  }
  std::array<std::string_view, 5> texts{};
  size_t start = 0;
  for (size_t i = 0; i < fields; ++i) {
    texts[i] = std::string_view(buffer).substr(start, ends[i] - start);
    start = ends[i];
  }
  r.SetTexts(texts);
}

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
    const int64_t gap = timepoint::Difference(packetTime, r.Timestamp(d.prevTime));
    r.SetDuration(d.iatTotal, common::WrapAdd(r.Duration(d.iatTotal), gap));
    r.Append(d.iatArr, gap);
    r.SetTimestamp(d.prevTime, packetTime);
  }
  r.SetInteger(d.sizeTotal, common::WrapAdd(r.Integer(d.sizeTotal), packetSize));
}

}  // namespace

void InitRecord(FlowRecord& r, const FlowTuple& key, Direction direction, int64_t packetSize,
                Timestamp packetTime) {
  SetKeyTexts(r, key);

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

  r.SetDuration(Key("flowDuration"),
                timepoint::Difference(packetTime, r.Timestamp(Key("flowStartTime"))));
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
