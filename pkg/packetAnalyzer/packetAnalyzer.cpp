#include "pkg/packetAnalyzer/packetAnalyzer.h"

#include <array>
#include <cstdint>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/common.h"
#include "pkg/constants/constants.h"
#include "pkg/packetAnalyzer/checkpoint.h"
#include "pkg/packetAnalyzer/flowUpdate.h"

namespace packetAnalyzer {

namespace {

// Default mode: the flow is stored under the tuple of its first packet; the direction
// follows from which of the tuple and its reverse is present.
void AddDefaultMode(Analyzer& a, const Summary& s, const FlowLookup& l) {
  // Both in one pass over the index: a tuple and its reverse hash alike. (A tuple that is its
  // own reverse finds its flow as both.)
  const FlowTable::Pair found = a.flowDict.FindPair(s.tuple, l.reverse, l.hash);
  Flow* byTuple = found.byKey;
  Flow* byReverse = found.byOther;
  if (byTuple == nullptr && byReverse == nullptr) {
    CreateFlow(a.flowDict, s.tuple, Direction::Fwd, s.packetSize, s.packetTime);
  } else if (byReverse == nullptr) {
    UpdateFlow(byTuple->record, Direction::Fwd, s.packetSize, s.packetTime);
  } else if (byTuple == nullptr) {
    UpdateFlow(byReverse->record, Direction::Bwd, s.packetSize, s.packetTime);
  } else {
    logger::Info(
        "We shouldn't have keys for flow-five-tuple and reverse-five-tuple. Error in code.");
    UpdateFlow(byTuple->record, Direction::None, s.packetSize, s.packetTime);
  }
}

// Local-address mode: forward means sent from the local address; the flow is stored under
// the text that has the local address first.
void AddLocalMode(Analyzer& a, const Summary& s, const FlowLookup& l) {
  if (Flow* flow = a.flowDict.Find(l.key, l.hash)) {
    UpdateFlow(flow->record, l.direction, s.packetSize, s.packetTime);
  } else {
    CreateFlow(a.flowDict, l.key, l.direction, s.packetSize, s.packetTime);
  }
}

// The loop looks at coming packets ahead of their turn, while they wait in the channel: it
// starts loading their slots kSlotAhead packets ahead; makes their summaries and lookups and
// starts loading their index entries kIndexAhead packets ahead, their flows kFlowAhead ahead
// and the list entries their updates write kListAhead ahead; so that each load has the time
// of a few packets to arrive. With many flows, nearly every packet's flow is out of the
// cache, and every slot has just been written by the reader on another core; waiting for
// those loads one after the other was most of a packet's time.
constexpr uint64_t kSlotAhead = 20;
constexpr uint64_t kIndexAhead = 12;
constexpr uint64_t kFlowAhead = 8;
constexpr uint64_t kListAhead = 4;
constexpr uint64_t kPending = 16;  // a power of two above kIndexAhead
static_assert(kListAhead < kFlowAhead && kFlowAhead < kIndexAhead && kIndexAhead < kPending &&
              kIndexAhead < kSlotAhead && (kPending & (kPending - 1)) == 0);

// A packet looked at ahead: its summary and lookup, and the flow its lookup will probably
// find.
struct Pending {
  Summary summary;
  FlowLookup lookup;
  const Flow* flow = nullptr;
};

// Packets are numbered from 0 in the order Receive returns them. The entries of the packets
// from the one being analysed up to prepared - 1 are in use; loaded, fetched and listed are
// the next packets whose slots, flows and lists are to be loaded.
struct Lookahead {
  std::array<Pending, kPending> entries;
  uint64_t loaded = 0;
  uint64_t prepared = 0;
  uint64_t fetched = 0;
  uint64_t listed = 0;
  Pending& operator[](uint64_t n) { return entries[n & (kPending - 1)]; }
};

void Prepare(const Analyzer& a, Pending& p, const decoder::Packet& packet) {
  p.summary = SummaryOf(packet);
  p.flow = nullptr;
  if (!p.summary.retained) return;
  p.lookup = PrepareLookup(a, p.summary);
  a.flowDict.PrefetchIndex(p.lookup.hash);
}

// The direction in which the packet's lookup finds the flow, None when the flow is neither
// (another key of the same hash).
Direction DirectionIn(const Analyzer& a, const Pending& p, const Flow& flow) {
  if (flow.key == p.lookup.key) return a.ifLocalIPKnown ? p.lookup.direction : Direction::Fwd;
  if (!a.ifLocalIPKnown && flow.key == p.lookup.reverse) return Direction::Bwd;
  return Direction::None;
}

// Called with packet n in hand (prepared already).
void LookAhead(const Analyzer& a, capture::Channel& ch, Lookahead& la, uint64_t n) {
  if (la.loaded <= n) la.loaded = n + 1;
  for (; la.loaded < n + kSlotAhead; ++la.loaded) {
    const decoder::Packet* q = ch.Peek(static_cast<uint32_t>(la.loaded - n));
    if (q == nullptr) break;
    __builtin_prefetch(q);  // the line the summary reads
  }
  while (la.prepared < n + kIndexAhead) {
    const decoder::Packet* q = ch.Peek(static_cast<uint32_t>(la.prepared - n));
    if (q == nullptr) break;
    Prepare(a, la[la.prepared], *q);
    ++la.prepared;
  }
  if (la.fetched <= n) la.fetched = n + 1;
  for (; la.fetched < la.prepared && la.fetched < n + kFlowAhead; ++la.fetched) {
    Pending& p = la[la.fetched];
    if (!p.summary.retained) continue;
    p.flow = a.flowDict.FlowWithHash(p.lookup.hash);
    if (p.flow != nullptr) PrefetchFlow(*p.flow);
  }
  if (la.listed <= n) la.listed = n + 1;
  for (; la.listed < la.fetched && la.listed < n + kListAhead; ++la.listed) {
    const Pending& p = la[la.listed];
    if (p.flow == nullptr) continue;
    const Direction d = DirectionIn(a, p, *p.flow);
    if (d != Direction::None) PrefetchUpdate(p.flow->record, d);
  }
}

}  // namespace

std::optional<std::array<uint8_t, 4>> ParseCanonicalIPv4(std::string_view text) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + (text[i] - '0');
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part] = static_cast<uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return out;
}

void Configure(Analyzer& a, int64_t maxNumPackets, const std::string& localIP, bool ifLocalIPKnown,
               const std::string& fname) {
  a.maxNumPackets = maxNumPackets;
  a.localIP = localIP;
  a.ifLocalIPKnown = ifLocalIPKnown;
  a.localAddress = ParseCanonicalIPv4(localIP);
  a.fname = fname;
}

FlowLookup PrepareLookup(const Analyzer& a, const Summary& s) {
  FlowLookup l;
  if (a.ifLocalIPKnown) {
    const bool fromLocal =
        a.localAddress.has_value() && s.tuple.hasIPv4 && s.tuple.src == *a.localAddress;
    l.direction = fromLocal ? Direction::Fwd : Direction::Bwd;
    l.key = fromLocal ? s.tuple : Reverse(s.tuple);
  } else {
    l.key = s.tuple;
    l.reverse = Reverse(s.tuple);
  }
  l.hash = FlowTable::Hash(l.key);
  return l;
}

void AnalysePacket(Analyzer& a, const Summary& s) {
  if (!s.retained) {
    ++a.numPackets;
    return;
  }
  AnalysePacket(a, s, PrepareLookup(a, s));
}

void AnalysePacket(Analyzer& a, const Summary& s, const FlowLookup& lookup) {
  ++a.numPackets;
  if (!s.retained) return;
  if (a.ifLocalIPKnown) {
    AddLocalMode(a, s, lookup);
  } else {
    AddDefaultMode(a, s, lookup);
  }
  // checkpoint
  if (common::IfPresentInSlice(constants::SaveIntervals, a.numPackets)) Checkpoint(a);
}

std::optional<std::string> Halvane(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname) {
  // The state is never torn down: the process ends soon after the run, and freeing every
  // flow record one by one would only hold up that end (a quarter of a second for 300,000
  // flows). The states stay reachable from here, so leak checkers do not count them.
  static std::vector<Analyzer*>* const kept = new std::vector<Analyzer*>();
  Analyzer& a = *kept->emplace_back(new Analyzer());
  Configure(a, maxNumPackets, localIP, ifLocalIPKnown, fname);
  if (auto err = StartUp(a)) return err;
  Lookahead la;
  for (uint64_t n = 0;; ++n) {
    const decoder::Packet* p = ch.Receive();
    if (p == nullptr) return std::nullopt;
    if (la.prepared == n) {
      Prepare(a, la[n], *p);
      ++la.prepared;
    }
    LookAhead(a, ch, la, n);
    LogDecodeFailure(*p);
    const Pending& mine = la[n];
    AnalysePacket(a, mine.summary, mine.lookup);
    if (a.numPackets == a.maxNumPackets) {
      logger::Info("Target number packets reached.");
      ch.SendDone();
      return std::nullopt;
    }
  }
}

}  // namespace packetAnalyzer
