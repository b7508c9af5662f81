/*
 * Flattens a flow record into named doubles and then into the positional array of 39 numbers.
 * FlowData reads counters, totals and the duration straight from the record, takes the means,
 * deviations and extremes from a single Statistics snapshot, and derives the six rates from the
 * values it has read. FeatureVector then lays the numbers out in order and leaves the five
 * identity texts behind.
 */
#include "pkg/common/flowFields.h"

#include "pkg/constants/constants.h"

namespace common {

namespace {

using constants::Key;

// The conversion to double is exact up to 2^53 in magnitude; larger values are rounded.
double Int(const FlowRecord& r, int slot) { return static_cast<double>(r.Integer(slot)); }
double Dur(const FlowRecord& r, int slot) { return static_cast<double>(r.Duration(slot)); }

}  // namespace

FlowFeatures FlowData(const FlowRecord& r) {
  FlowFeatures f;
  f.SrcIP = r.Text(Key("srcIP"));
  f.DstIP = r.Text(Key("dstIP"));
  f.Protocol = r.Text(Key("protocol"));
  f.SrcPort = r.Text(Key("srcPort"));
  f.DstPort = r.Text(Key("dstPort"));

  // The statistics at once: a record that keeps none computes them in one pass per list.
  const Statistics st = r.AllStatistics();
  // Only for slots placed as Statistic: the index counts within a slot's place, so a kept slot
  // such as a total would silently pick up an unrelated statistic.
  const auto real = [&](int slot) { return st.values[kSlotPlaces[slot].index].real; };
  // The union member read must be the one ComputeGroup wrote: size means and deviations are real,
  // while size extremes and all gap statistics are integer.
  const auto number = [&](int slot) {
    return static_cast<double>(st.values[kSlotPlaces[slot].index].integer);
  };

  f.FlowDuration = Dur(r, Key("flowDuration"));
  f.FlowLength = Int(r, Key("flowLength"));
  f.FwdFlowLength = Int(r, Key("fwdFlowLength"));
  f.BwdFlowLength = Int(r, Key("bwdFlowLength"));
  f.PacketSizeTotal = Int(r, Key("packetSizeTotal"));
  f.PacketSizeMean = real(Key("packetSizeMean"));
  f.PacketSizeStd = real(Key("packetSizeStd"));
  f.PacketSizeMin = number(Key("packetSizeMin"));
  f.PacketSizeMax = number(Key("packetSizeMax"));
  f.FwdPacketSizeTotal = Int(r, Key("fwdPacketSizeTotal"));
  f.BwdPacketSizeTotal = Int(r, Key("bwdPacketSizeTotal"));
  f.FwdPacketSizeMean = real(Key("fwdPacketSizeMean"));
  f.BwdPacketSizeMean = real(Key("bwdPacketSizeMean"));
  f.FwdPacketSizeStd = real(Key("fwdPacketSizeStd"));
  f.BwdPacketSizeStd = real(Key("bwdPacketSizeStd"));
  // When computed from the lists, a direction's extremes stay 0 while flowLength is at most 1: a
  // single forward size of 60 gives a mean of 60 but a minimum of 0.
  f.FwdPacketSizeMin = number(Key("fwdPacketSizeMin"));
  f.BwdPacketSizeMin = number(Key("bwdPacketSizeMin"));
  f.FwdPacketSizeMax = number(Key("fwdPacketSizeMax"));
  f.BwdPacketSizeMax = number(Key("bwdPacketSizeMax"));
  // Already truncated to whole microseconds: gaps of 1000 and 2000 ns give 1000, not 1500.
  f.IATMean = number(Key("IATMean"));
  f.IATStd = number(Key("IATStd"));
  f.IATMin = number(Key("IATMin"));
  f.IATMax = number(Key("IATMax"));
  f.FwdIATTotal = Dur(r, Key("fwdIATTotal"));
  f.BwdIATTotal = Dur(r, Key("bwdIATTotal"));
  f.FwdIATMean = number(Key("fwdIATMean"));
  f.BwdIATMean = number(Key("bwdIATMean"));
  f.FwdIATStd = number(Key("fwdIATStd"));
  f.BwdIATStd = number(Key("bwdIATStd"));
  f.FwdIATMin = number(Key("fwdIATMin"));
  f.BwdIATMin = number(Key("bwdIATMin"));
  f.FwdIATMax = number(Key("fwdIATMax"));
  f.BwdIATMax = number(Key("bwdIATMax"));

  // Rates per nanosecond, unguarded: a zero duration gives +Inf, or NaN for a zero count.
  const double duration = f.FlowDuration;
  // For example, a flowLength of 10 over 2,000,000 ns gives 0.000005.
  f.FlowLengthPerTime = Int(r, Key("flowLength")) / duration;
  f.FwdFlowLengthPerTime = Int(r, Key("fwdFlowLength")) / duration;
  f.BwdFlowLengthPerTime = Int(r, Key("bwdFlowLength")) / duration;
  f.PacketSizeTotalPerTime = Int(r, Key("packetSizeTotal")) / duration;
  f.FwdPacketSizeTotalPerTime = Int(r, Key("fwdPacketSizeTotal")) / duration;
  f.BwdPacketSizeTotalPerTime = Int(r, Key("bwdPacketSizeTotal")) / duration;
  return f;
}

std::array<double, kNumFeatures> FeatureVector(const FlowFeatures& f) {
  // The order must match kStatisticSlots followed by kRateSlots; every entry is a double, so
  // swapping two still compiles.
  return {
      f.FlowDuration,
      f.FlowLength,
      f.FwdFlowLength,
      f.BwdFlowLength,
      f.PacketSizeTotal,
      f.PacketSizeMean,
      f.PacketSizeStd,
      f.PacketSizeMin,
      f.PacketSizeMax,
      f.FwdPacketSizeTotal,
      f.BwdPacketSizeTotal,
      f.FwdPacketSizeMean,
      f.BwdPacketSizeMean,
      f.FwdPacketSizeStd,
      f.BwdPacketSizeStd,
      f.FwdPacketSizeMin,
      f.BwdPacketSizeMin,
      f.FwdPacketSizeMax,
      f.BwdPacketSizeMax,
      f.IATMean,
      f.IATStd,
      f.IATMin,
      f.IATMax,
      f.FwdIATTotal,
      f.BwdIATTotal,
      f.FwdIATMean,
      f.BwdIATMean,
      f.FwdIATStd,
      f.BwdIATStd,
      f.FwdIATMin,
      f.BwdIATMin,
      f.FwdIATMax,
      f.BwdIATMax,
      f.FlowLengthPerTime,
      f.FwdFlowLengthPerTime,
      f.BwdFlowLengthPerTime,
      f.PacketSizeTotalPerTime,
      f.FwdPacketSizeTotalPerTime,
      f.BwdPacketSizeTotalPerTime,
  };
}

}  // namespace common
