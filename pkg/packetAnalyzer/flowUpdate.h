// Creation of a flow's record from its first packet and the update by every later packet.
#pragma once

#include <cstdint>

#include "pkg/common/flowRecord.h"
#include "pkg/packetAnalyzer/flowTuple.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {

// The direction of a packet within its flow: forward travels from the key's first address to
// its second. None only for an update (a packet whose tuple names both directions).
enum class Direction : uint8_t { None, Fwd, Bwd };

// A flow counts at most this many packets: the one that created it and 82 updates.
inline constexpr int64_t kMaxFlowLength = 83;
// flowLength from which minPacketsBool is set.
inline constexpr int64_t kMinPackets = 15;

// Fills a default-made record from the first packet of its flow (the flow table inserts the
// flow, then this fills it): the packet's size and time, the direction's slots (any direction
// other than Fwd fills the backward ones).
void InitRecord(common::FlowRecord& rec, Direction direction, int64_t packetSize,
                timepoint::Timestamp packetTime);

// Adds a later packet of the flow: appends to the lists and keeps the counts, totals, times,
// flowDuration and minPacketsBool. A record that holds kMaxFlowLength packets does not change
// any more. Without direction only the flow-wide counters and times move on; the packet's
// size is recorded nowhere. The overall gap list (IATArr), which nothing reads, stays empty.
// The means, deviations and extremes are functions of the lists (common::StatisticsOf).
void UpdateFlow(common::FlowRecord& rec, Direction direction, int64_t packetSize,
                timepoint::Timestamp packetTime);

}  // namespace packetAnalyzer
