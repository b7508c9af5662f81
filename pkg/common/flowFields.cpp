#include "pkg/common/flowFields.h"

#include "pkg/constants/constants.h"

namespace common {

namespace {

using constants::Key;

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

  f.FlowDuration = Dur(r, Key("flowDuration"));
  f.FlowLength = Int(r, Key("flowLength"));
  f.FwdFlowLength = Int(r, Key("fwdFlowLength"));
  f.BwdFlowLength = Int(r, Key("bwdFlowLength"));
  f.PacketSizeTotal = Int(r, Key("packetSizeTotal"));
  f.PacketSizeMean = r.Real(Key("packetSizeMean"));
  f.PacketSizeStd = r.Real(Key("packetSizeStd"));
  f.PacketSizeMin = Int(r, Key("packetSizeMin"));
  f.PacketSizeMax = Int(r, Key("packetSizeMax"));
  f.FwdPacketSizeTotal = Int(r, Key("fwdPacketSizeTotal"));
  f.BwdPacketSizeTotal = Int(r, Key("bwdPacketSizeTotal"));
  f.FwdPacketSizeMean = r.Real(Key("fwdPacketSizeMean"));
  f.BwdPacketSizeMean = r.Real(Key("bwdPacketSizeMean"));
  f.FwdPacketSizeStd = r.Real(Key("fwdPacketSizeStd"));
  f.BwdPacketSizeStd = r.Real(Key("bwdPacketSizeStd"));
  f.FwdPacketSizeMin = Int(r, Key("fwdPacketSizeMin"));
  f.BwdPacketSizeMin = Int(r, Key("bwdPacketSizeMin"));
  f.FwdPacketSizeMax = Int(r, Key("fwdPacketSizeMax"));
  f.BwdPacketSizeMax = Int(r, Key("bwdPacketSizeMax"));
  f.IATMean = Dur(r, Key("IATMean"));
  f.IATStd = Dur(r, Key("IATStd"));
  f.IATMin = Dur(r, Key("IATMin"));
  f.IATMax = Dur(r, Key("IATMax"));
  f.FwdIATTotal = Dur(r, Key("fwdIATTotal"));
  f.BwdIATTotal = Dur(r, Key("bwdIATTotal"));
  f.FwdIATMean = Dur(r, Key("fwdIATMean"));
  f.BwdIATMean = Dur(r, Key("bwdIATMean"));
  f.FwdIATStd = Dur(r, Key("fwdIATStd"));
  f.BwdIATStd = Dur(r, Key("bwdIATStd"));
  f.FwdIATMin = Dur(r, Key("fwdIATMin"));
  f.BwdIATMin = Dur(r, Key("bwdIATMin"));
  f.FwdIATMax = Dur(r, Key("fwdIATMax"));
  f.BwdIATMax = Dur(r, Key("bwdIATMax"));

  // Rates per nanosecond, unguarded: a zero duration gives +Inf, or NaN for a zero count.
  const double duration = f.FlowDuration;
  f.FlowLengthPerTime = Int(r, Key("flowLength")) / duration;
  f.FwdFlowLengthPerTime = Int(r, Key("fwdFlowLength")) / duration;
  f.BwdFlowLengthPerTime = Int(r, Key("bwdFlowLength")) / duration;
  f.PacketSizeTotalPerTime = Int(r, Key("packetSizeTotal")) / duration;
  f.FwdPacketSizeTotalPerTime = Int(r, Key("fwdPacketSizeTotal")) / duration;
  f.BwdPacketSizeTotalPerTime = Int(r, Key("bwdPacketSizeTotal")) / duration;
  return f;
}

std::array<double, kNumFeatures> FeatureVector(const FlowFeatures& f) {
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
