#include "pkg/packetAnalyzer/packetAnalyzer.h"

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
void AddDefaultMode(Analyzer& a, const Summary& s) {
  // Both in one pass over the index: a tuple and its reverse hash alike. (A tuple that is its
  // own reverse finds its flow as both.)
  const FlowTable::Pair found =
      a.flowDict.FindPair(s.tuple, Reverse(s.tuple), FlowTable::Hash(s.tuple));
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
void AddLocalMode(Analyzer& a, const Summary& s) {
  const bool fromLocal =
      a.localAddress.has_value() && s.tuple.hasIPv4 && s.tuple.src == *a.localAddress;
  const Direction direction = fromLocal ? Direction::Fwd : Direction::Bwd;
  const FlowTuple key = fromLocal ? s.tuple : Reverse(s.tuple);
  if (Flow* flow = a.flowDict.Find(key)) {
    UpdateFlow(flow->record, direction, s.packetSize, s.packetTime);
  } else {
    CreateFlow(a.flowDict, key, direction, s.packetSize, s.packetTime);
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

void AnalysePacket(Analyzer& a, const Summary& s) {
  ++a.numPackets;
  if (!s.retained) return;
  if (a.ifLocalIPKnown) {
    AddLocalMode(a, s);
  } else {
    AddDefaultMode(a, s);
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
  for (;;) {
    const capture::DecodedPacket* p = ch.Receive();
    if (p == nullptr) return std::nullopt;
    AnalysePacket(a, Summarize(*p));
    if (a.numPackets == a.maxNumPackets) {
      logger::Info("Target number packets reached.");
      ch.SendDone();
      return std::nullopt;
    }
  }
}

}  // namespace packetAnalyzer
