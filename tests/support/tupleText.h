// Texts of tuples and packets as the tests compare them: the key text as a string, the text
// form of a packet's summary and the reverse of a key text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capture/decodedPacket.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {

inline std::string TupleText(const FlowTuple& t) {
  std::string out;
  TupleTextAndFields(out, t);
  return out;
}

// Reverses a tuple text of at least five fields: f2--f1--f3--f5--f4; a text with fewer
// fields has empty ones in their place.
inline std::string Reverse5Tuple(std::string_view tuple) {
  constexpr std::string_view kSeparator = "--";
  std::string_view fields[5];
  std::string_view rest = tuple;
  for (int i = 0; i < 5; ++i) {
    const size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) {
      fields[i] = rest;
      rest = {};
      for (int j = i + 1; j < 5; ++j) fields[j] = {};
      break;
    }
    fields[i] = rest.substr(0, at);
    rest.remove_prefix(at + kSeparator.size());
  }
  std::string out;
  out.append(fields[1]).append(kSeparator).append(fields[0]).append(kSeparator);
  out.append(fields[2]).append(kSeparator).append(fields[4]).append(kSeparator).append(fields[3]);
  return out;
}

// The text form of a packet's summary.
struct PacketInfoResult {
  std::string packet5Tuple;
  std::string reverseTuple;  // "nil" when the packet is not retained
  int64_t packetSize = 0;
  timepoint::Timestamp packetTime;
};

inline PacketInfoResult PacketInfo(const capture::DecodedPacket& packet) {
  const Summary s = Summarize(packet);
  PacketInfoResult r;
  r.packet5Tuple = TupleText(s.tuple);
  r.reverseTuple = s.retained ? Reverse5Tuple(r.packet5Tuple) : std::string("nil");
  r.packetSize = s.packetSize;
  r.packetTime = s.packetTime;
  return r;
}

}  // namespace packetAnalyzer
