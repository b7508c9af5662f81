// libFuzzer target for the flow table and the flow update: the input is a run's mode and a
// sequence of packet summaries (tuples from small pools of addresses, ports and port
// layouts, so that flows, reverses and tuples that are their own reverse recur; sizes and
// times of any kind, the zero time among them). Every packet goes through the analyser's
// own step, and also into a plain model of the flows: a list in insertion order keyed by
// the tuple's text, each flow the packets it took. At chosen points and at the end, the
// table must hold the model's flows in the model's order, each found under its key, each
// record equal in every slot to the values the plain statistics give over its packets.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decoder/decoder.h"
#include "fuzz/fuzzCheck.h"
#include "pkg/common/common.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "pkg/slots/slots.h"
#include "tests/support/plainStatistics.h"
#include "tests/support/recordValues.h"
#include "tests/support/tupleText.h"
#include "timepoint/timepoint.h"

namespace {

using packetAnalyzer::FlowTuple;
using slots::Key;
using V = std::vector<int64_t>;

using fuzzcheck::Check;

constexpr std::array<std::array<uint8_t, 4>, 8> kAddresses = {{
    {192, 0, 2, 1},
    {192, 0, 2, 2},
    {10, 0, 0, 2},
    {0, 0, 0, 0},
    {255, 255, 255, 255},
    {198, 51, 100, 7},
    {192, 0, 2, 10},
    {203, 0, 113, 10},
}};
constexpr std::array<uint16_t, 16> kPorts = {0,    53,   80,    443,   1234,  65535, 22, 123,
                                             5353, 8080, 40000, 40001, 49152, 3389,  25, 2};
constexpr std::array<const char*, 6> kLocalIPs = {"192.0.2.1", "192.0.2.01",   "10.0.0.2",
                                                  "",          "203.0.113.10", " 192.0.2.2"};
constexpr int64_t kMaxTime = int64_t{4'300'000'000} * 1'000'000'000;

// The summary of one packet, from three input bytes and up to five more.
packetAnalyzer::Summary NextSummary(FuzzedDataProvider& in, int64_t& time) {
  packetAnalyzer::Summary s;
  const uint8_t hosts = in.ConsumeIntegral<uint8_t>();
  const uint8_t ports = in.ConsumeIntegral<uint8_t>();
  const uint8_t kind = in.ConsumeIntegral<uint8_t>();
  FlowTuple& t = s.tuple;
  t.hasIPv4 = true;
  t.src = kAddresses[hosts & 7];
  t.dst = kAddresses[(hosts >> 3) & 7];
  // A port layout: one TCP part, one UDP part, both (TCP first), or none (not retained).
  const int layout = hosts >> 6;
  t.protocol = layout == 0 ? 6 : layout == 1 ? 17 : (kind & 1) ? 47 : 4;
  if ((kind & 3) == 3) t.protocol = in.ConsumeIntegral<uint8_t>();
  const uint16_t sport = kPorts[ports & 15], dport = kPorts[ports >> 4];
  auto part = [&](int at, bool tcp, uint16_t a, uint16_t b) {
    const auto field = [tcp](uint16_t p) {
      return tcp ? packetAnalyzer::TcpPortField(p) : packetAnalyzer::UdpPortField(p);
    };
    t.ports[at] = field(a);
    t.ports[at + 1] = field(b);
  };
  if (layout == 0 || layout == 1) {
    t.partCount = 1;
    part(0, layout == 0, sport, dport);
  } else if (layout == 2) {
    t.partCount = 2;
    part(0, true, sport, dport);
    part(2, false, (kind & 4) ? dport : sport, (kind & 4) ? sport : dport);
  }
  s.retained = t.partCount > 0;

  // Sizes of any kind, most of them those of real frames.
  s.packetSize = !(kind & 8)              ? 54 + (ports & 0x3F)
                 : (ports & 0xC0) != 0xC0 ? in.ConsumeIntegral<uint16_t>()
                                          : in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 32);
  // The time moves on by a step of any scale (none at all for scale 0), sometimes backwards,
  // rarely to the zero time.
  const int scale = (kind >> 4) & 3;
  if (scale != 0) {
    const int64_t step = int64_t{in.ConsumeIntegral<uint16_t>()} << (scale * 14 - 4);
    time = (kind & 0x40) ? std::max<int64_t>(0, time - step) : std::min(kMaxTime, time + step);
  }
  s.packetTime = ((kind & 0xC0) == 0xC0 && (ports & 7) == 0) ? timepoint::kZeroTime
                                                             : timepoint::Timestamp{time};
  return s;
}

// --- The plain model.

enum Dir { kFwd, kBwd, kNone };

struct Packet {
  Dir dir;
  int64_t size;
  timepoint::Timestamp time;
};

struct PlainFlow {
  std::string key;  // the tuple's text
  FlowTuple tuple;  // the tuple it was created under
  std::vector<Packet> packets;
};

PLAIN std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t sep = text.find("--", start);
    out.push_back(text.substr(start, sep == std::string_view::npos ? sep : sep - start));
    if (sep == std::string_view::npos) return out;
    start = sep + 2;
  }
}

// f2--f1--f3--f5--f4 of a text of at least five fields.
PLAIN std::string ReverseText(std::string_view text) {
  const auto f = Fields(text);
  std::string out;
  for (int k : {1, 0, 2, 4, 3}) {
    if (!out.empty()) out.append("--");
    out.append(f[k]);
  }
  return out;
}

// The flows in insertion order, and where each key's flow is in that order.
struct PlainTable {
  std::vector<PlainFlow> flows;
  std::unordered_map<std::string, size_t> at;
};

PLAIN PlainFlow* FindPlain(PlainTable& table, const std::string& key) {
  const auto it = table.at.find(key);
  return it == table.at.end() ? nullptr : &table.flows[it->second];
}

PLAIN void AddPlain(PlainTable& table, const FlowTuple& tuple, std::string_view localIP,
                    bool localMode, const packetAnalyzer::Summary& s) {
  const std::string text = packetAnalyzer::TupleText(tuple);
  const std::string reverse = ReverseText(text);
  auto add = [&](PlainFlow* f, const std::string& key, const FlowTuple& t, Dir d) {
    if (f == nullptr) {
      table.at.emplace(key, table.flows.size());
      f = &table.flows.emplace_back(PlainFlow{key, t, {}});
    }
    f->packets.push_back({d, s.packetSize, s.packetTime});
  };
  if (localMode) {
    const bool fromLocal = Fields(text)[0] == localIP;
    const std::string& key = fromLocal ? text : reverse;
    add(FindPlain(table, key), key, fromLocal ? tuple : packetAnalyzer::Reverse(tuple),
        fromLocal ? kFwd : kBwd);
    return;
  }
  PlainFlow* byText = FindPlain(table, text);
  PlainFlow* byReverse = FindPlain(table, reverse);
  if (byText != nullptr && byReverse != nullptr) {
    add(byText, text, tuple, kNone);
  } else if (byReverse != nullptr) {
    add(byReverse, reverse, tuple, kBwd);
  } else {
    add(byText, text, tuple, kFwd);
  }
}

// --- The record against the plain statistics of the flow's packets.

PLAIN void Expect(const common::FlowRecord& r, int slot, int64_t want, const char* what) {
  Check(testsupport::SlotInteger(r, slot) == want, what);
}
PLAIN void ExpectReal(const common::FlowRecord& r, int slot, double want, const char* what) {
  const double got = testsupport::SlotReal(r, slot);
  Check(std::memcmp(&got, &want, sizeof got) == 0, what);
}
PLAIN void ExpectList(const common::FlowRecord& r, int slot, const V& want, const char* what) {
  const auto got = r.List(slot);
  Check(std::equal(got.begin(), got.end(), want.begin(), want.end()), what);
}

struct DirSlots {
  int length, sizeTotal, sizeMean, sizeStd, sizeMin, sizeMax, iatTotal, iatMean, iatStd, iatMin,
      iatMax, prevTime, sizeArr, iatArr;
};
constexpr DirSlots kDirSlots[2] = {
    {Key("fwdFlowLength"), Key("fwdPacketSizeTotal"), Key("fwdPacketSizeMean"),
     Key("fwdPacketSizeStd"), Key("fwdPacketSizeMin"), Key("fwdPacketSizeMax"), Key("fwdIATTotal"),
     Key("fwdIATMean"), Key("fwdIATStd"), Key("fwdIATMin"), Key("fwdIATMax"),
     Key("fwdFlowPrevTime"), Key("fwdPacketSizeArr"), Key("fwdIATArr")},
    {Key("bwdFlowLength"), Key("bwdPacketSizeTotal"), Key("bwdPacketSizeMean"),
     Key("bwdPacketSizeStd"), Key("bwdPacketSizeMin"), Key("bwdPacketSizeMax"), Key("bwdIATTotal"),
     Key("bwdIATMean"), Key("bwdIATStd"), Key("bwdIATMin"), Key("bwdIATMax"),
     Key("bwdFlowPrevTime"), Key("bwdPacketSizeArr"), Key("bwdIATArr")},
};

PLAIN void CheckRecord(const packetAnalyzer::Flow& flow, const PlainFlow& f) {
  const common::FlowRecord& r = flow.record;
  const auto fields = Fields(f.key);
  std::string buffer;
  const auto texts = packetAnalyzer::TupleTextAndFields(buffer, flow.key);
  for (int k = 0; k < 5; ++k) Check(texts[k] == fields[k], "identity texts from the key's fields");

  // A flow takes its first packet and 82 more; later ones change nothing.
  const std::span<const Packet> kept(
      f.packets.data(), std::min<size_t>(f.packets.size(), packetAnalyzer::kMaxFlowLength));
  const timepoint::Timestamp start = kept.front().time, last = kept.back().time;
  V all, sizes[2], gaps[2];
  timepoint::Timestamp prev[2] = {start, start};
  bool seen[2] = {false, false};
  for (size_t k = 0; k < kept.size(); ++k) {
    const Packet& p = kept[k];
    if (p.dir == kNone) continue;
    all.push_back(p.size);
    sizes[p.dir].push_back(p.size);
    if (seen[p.dir]) gaps[p.dir].push_back(timepoint::Difference(p.time, prev[p.dir]));
    seen[p.dir] = true;
    prev[p.dir] = p.time;
  }
  V bothGaps = gaps[kFwd];
  bothGaps.insert(bothGaps.end(), gaps[kBwd].begin(), gaps[kBwd].end());
  const bool updated = kept.size() > 1;

  Expect(r, Key("flowDuration"), timepoint::Difference(last, start), "flowDuration");
  Expect(r, Key("flowLength"), static_cast<int64_t>(kept.size()), "flowLength");
  Expect(r, Key("packetSizeTotal"), common::Sum(all), "packetSizeTotal");
  ExpectReal(r, Key("packetSizeMean"), common::Mean(all), "packetSizeMean");
  ExpectReal(r, Key("packetSizeStd"), common::StdDev(all), "packetSizeStd");
  Expect(r, Key("packetSizeMin"), common::MinMax(all).first, "packetSizeMin");
  Expect(r, Key("packetSizeMax"), common::MinMax(all).second, "packetSizeMax");
  Expect(r, Key("IATTotal"), common::SumTimeDuration(bothGaps), "IATTotal");
  Expect(r, Key("IATMean"), common::MeanTimeDuration(bothGaps), "IATMean");
  Expect(r, Key("IATStd"), bothGaps.size() > 1 ? common::StdDevTimeDuration(bothGaps) : 0,
         "IATStd");
  Expect(r, Key("IATMin"), common::MinMaxTimeDuration(bothGaps).first, "IATMin");
  Expect(r, Key("IATMax"), common::MinMaxTimeDuration(bothGaps).second, "IATMax");
  Expect(r, Key("flowStartTime"), start.ns, "flowStartTime");
  Expect(r, Key("flowPrevTime"), last.ns, "flowPrevTime");
  Check(r.Boolean(Key("minPacketsBool")) == (kept.size() >= packetAnalyzer::kMinPackets),
        "minPacketsBool");
  // The overall gap list is read by nothing and not stored.
  Check(r.List(Key("IATArr")).empty(), "IATArr empty");
  ExpectList(r, Key("packetSizeArr"), all, "packetSizeArr");
  for (int d : {kFwd, kBwd}) {
    const DirSlots& s = kDirSlots[d];
    Expect(r, s.length, static_cast<int64_t>(sizes[d].size()), "direction's length");
    Expect(r, s.sizeTotal, common::Sum(sizes[d]), "direction's size total");
    ExpectReal(r, s.sizeMean, common::Mean(sizes[d]), "direction's size mean");
    ExpectReal(r, s.sizeStd, common::StdDev(sizes[d]), "direction's size deviation");
    // The extremes of a direction stay 0 until the flow's first update.
    Expect(r, s.sizeMin, updated ? common::MinMax(sizes[d]).first : 0, "direction's size min");
    Expect(r, s.sizeMax, updated ? common::MinMax(sizes[d]).second : 0, "direction's size max");
    Expect(r, s.iatTotal, common::SumTimeDuration(gaps[d]), "direction's gap total");
    Expect(r, s.iatMean, common::MeanTimeDuration(gaps[d]), "direction's gap mean");
    Expect(r, s.iatStd, common::StdDevTimeDuration(gaps[d]), "direction's gap deviation");
    Expect(r, s.iatMin, common::MinMaxTimeDuration(gaps[d]).first, "direction's gap min");
    Expect(r, s.iatMax, common::MinMaxTimeDuration(gaps[d]).second, "direction's gap max");
    Expect(r, s.prevTime, prev[d].ns, "direction's previous time");
    ExpectList(r, s.sizeArr, sizes[d], "direction's sizes");
    ExpectList(r, s.iatArr, gaps[d], "direction's gaps");
  }
}

void CheckTable(packetAnalyzer::Analyzer& a, const PlainTable& plain) {
  Check(a.flowTable.Size() == plain.flows.size(), "as many flows as the model");
  size_t k = 0;
  for (packetAnalyzer::Flow& flow : a.flowTable.Flows()) {
    const PlainFlow& f = plain.flows[k++];
    Check(packetAnalyzer::TupleText(flow.key) == f.key, "the model's flows in its order");
    Check(a.flowTable.Find(f.tuple) == &flow, "each flow found under its key");
    CheckRecord(flow, f);
  }
  Check(a.flowSave.empty(), "no checkpoint before its count");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzcheck::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t mode = in.ConsumeIntegral<uint8_t>();
  const bool localMode = mode & 1;
  const std::string localIP = kLocalIPs[(mode >> 1) % kLocalIPs.size()];
  int64_t time = in.ConsumeIntegralInRange<int64_t>(0, kMaxTime);

  packetAnalyzer::Analyzer a;
  packetAnalyzer::Configure(a, 0, localIP, localMode, "fuzz");
  PlainTable plain;
  int64_t packets = 0;
  int midChecks = 0;
  bool burst = false;
  auto analyse = [&](const packetAnalyzer::Summary& s) {
    packetAnalyzer::AnalysePacket(a, s);
    ++packets;
    if (s.retained) AddPlain(plain, s.tuple, localIP, localMode, s);
  };
  while (in.remaining_bytes() >= 3) {
    if (!burst && in.remaining_bytes() >= 4 && in.ConsumeIntegral<uint8_t>() == 0xB5) {
      // Once in a run: a burst of 4 to 1024 packets of as many new flows, so that short
      // inputs reach tables that have grown more than once.
      burst = true;
      const int count = 1 << in.ConsumeIntegralInRange(2, 10);
      const uint16_t first = in.ConsumeIntegral<uint16_t>();
      packetAnalyzer::Summary s;
      s.retained = true;
      s.tuple.hasIPv4 = true;
      s.tuple.protocol = 17;
      s.tuple.partCount = 1;
      s.tuple.src = kAddresses[first & 7];
      s.tuple.dst = kAddresses[(first >> 3) & 7];
      s.packetSize = 60;
      s.packetTime = timepoint::Timestamp{time};
      for (int k = 0; k < count; ++k) {
        const auto port = static_cast<uint16_t>(first + k);
        s.tuple.ports[0] = packetAnalyzer::UdpPortField(port);
        s.tuple.ports[1] = packetAnalyzer::UdpPortField(53);
        analyse(s);
      }
      continue;
    }
    analyse(NextSummary(in, time));
    // Now and then the records are read in the middle of the run, as a checkpoint does.
    if (in.remaining_bytes() > 0 && in.PickValueInArray({0, 0, 0, 0, 0, 0, 0, 1}) &&
        midChecks < 2) {
      ++midChecks;
      CheckTable(a, plain);
    }
  }
  Check(a.numPackets == packets, "every packet counted");
  CheckTable(a, plain);
  return 0;
}
