// The feature vector of a flow: its five identity texts and 39 numbers taken from its
// record. The classifier reads all 39 numbers, the statistics file the first 33.
#pragma once

#include <array>
#include <string_view>

#include "pkg/common/flowRecord.h"
#include "pkg/constants/constants.h"

namespace common {

inline constexpr int kNumFeatures = 39;
// Features 1 to 33 are the record's statistics; 34 to 39 the rates per nanosecond.
inline constexpr int kNumStatFeatures = 33;

// The slot each statistic of the vector is read from, in the vector's order: the labelled
// value slots but IATTotal and the two times.
inline constexpr std::array<int, kNumStatFeatures> kStatisticSlots = {
    constants::Key("flowDuration"),
    constants::Key("flowLength"),
    constants::Key("fwdFlowLength"),
    constants::Key("bwdFlowLength"),
    constants::Key("packetSizeTotal"),
    constants::Key("packetSizeMean"),
    constants::Key("packetSizeStd"),
    constants::Key("packetSizeMin"),
    constants::Key("packetSizeMax"),
    constants::Key("fwdPacketSizeTotal"),
    constants::Key("bwdPacketSizeTotal"),
    constants::Key("fwdPacketSizeMean"),
    constants::Key("bwdPacketSizeMean"),
    constants::Key("fwdPacketSizeStd"),
    constants::Key("bwdPacketSizeStd"),
    constants::Key("fwdPacketSizeMin"),
    constants::Key("bwdPacketSizeMin"),
    constants::Key("fwdPacketSizeMax"),
    constants::Key("bwdPacketSizeMax"),
    constants::Key("IATMean"),
    constants::Key("IATStd"),
    constants::Key("IATMin"),
    constants::Key("IATMax"),
    constants::Key("fwdIATTotal"),
    constants::Key("bwdIATTotal"),
    constants::Key("fwdIATMean"),
    constants::Key("bwdIATMean"),
    constants::Key("fwdIATStd"),
    constants::Key("bwdIATStd"),
    constants::Key("fwdIATMin"),
    constants::Key("bwdIATMin"),
    constants::Key("fwdIATMax"),
    constants::Key("bwdIATMax"),
};
// The count slot each rate of the vector divides by the duration, in the vector's order.
inline constexpr std::array<int, kNumFeatures - kNumStatFeatures> kRateSlots = {
    constants::Key("flowLength"),         constants::Key("fwdFlowLength"),
    constants::Key("bwdFlowLength"),      constants::Key("packetSizeTotal"),
    constants::Key("fwdPacketSizeTotal"), constants::Key("bwdPacketSizeTotal"),
};

struct FlowFeatures {
  // Views of the record's own identity texts: valid while the record lives.
  std::string_view SrcIP;
  std::string_view DstIP;
  std::string_view Protocol;
  std::string_view SrcPort;
  std::string_view DstPort;

  double FlowDuration = 0;  // nanoseconds
  double FlowLength = 0;
  double FwdFlowLength = 0;
  double BwdFlowLength = 0;
  double PacketSizeTotal = 0;
  double PacketSizeMean = 0;
  double PacketSizeStd = 0;
  double PacketSizeMin = 0;
  double PacketSizeMax = 0;
  double FwdPacketSizeTotal = 0;
  double BwdPacketSizeTotal = 0;
  double FwdPacketSizeMean = 0;
  double BwdPacketSizeMean = 0;
  double FwdPacketSizeStd = 0;
  double BwdPacketSizeStd = 0;
  double FwdPacketSizeMin = 0;
  double BwdPacketSizeMin = 0;
  double FwdPacketSizeMax = 0;
  double BwdPacketSizeMax = 0;
  double IATMean = 0;  // IAT fields: nanoseconds
  double IATStd = 0;
  double IATMin = 0;
  double IATMax = 0;
  double FwdIATTotal = 0;
  double BwdIATTotal = 0;
  double FwdIATMean = 0;
  double BwdIATMean = 0;
  double FwdIATStd = 0;
  double BwdIATStd = 0;
  double FwdIATMin = 0;
  double BwdIATMin = 0;
  double FwdIATMax = 0;
  double BwdIATMax = 0;
  double FlowLengthPerTime = 0;  // per-time fields: per nanosecond, no guard for a zero duration
  double FwdFlowLengthPerTime = 0;
  double BwdFlowLengthPerTime = 0;
  double PacketSizeTotalPerTime = 0;
  double FwdPacketSizeTotalPerTime = 0;
  double BwdPacketSizeTotalPerTime = 0;
};

// Builds the feature vector of a complete record.
FlowFeatures FlowData(const FlowRecord& record);

// The 39 numbers of the vector in their declared order, FlowDuration first.
std::array<double, kNumFeatures> FeatureVector(const FlowFeatures& f);

}  // namespace common
