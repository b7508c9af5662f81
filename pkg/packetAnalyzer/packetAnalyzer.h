// The analyser routine: counts every packet, groups retained ones into flows, takes the
// checkpoints and stops at the target count.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/channel.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/networkCommon.h"

namespace packetAnalyzer {

// Runs on a task of its own. Returns an error text when start-up fails (the output directory
// cannot be made, or the model is incomplete), nothing when the run ends at the target count
// or because no packet will come any more.
std::optional<std::string> Halvane(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname);

// The steps of Halvane, for driving the analyser without a capture.
//
// Sets the run's parameters of a fresh analyser.
void Configure(Analyzer& a, int64_t maxNumPackets, const std::string& localIP, bool ifLocalIPKnown,
               const std::string& fname);
// The keys a retained packet's flow is looked up under, and their hash (a tuple and its
// reverse hash alike). Default mode: the packet's tuple and its reverse. Local-address mode:
// the key with the local address first, and the packet's direction.
struct FlowLookup {
  FlowTuple key;
  FlowTuple reverse;  // default mode
  uint64_t hash = 0;
  Direction direction = Direction::None;  // local-address mode
};
FlowLookup PrepareLookup(const Analyzer& a, const Summary& s);

// Counts one summarised packet and, when it is retained, creates or updates its flow and
// takes the checkpoint that falls on its count. The stop test is the caller's.
void AnalysePacket(Analyzer& a, const Summary& s);
// The same with the lookup of a retained packet already prepared (PrepareLookup).
void AnalysePacket(Analyzer& a, const Summary& s, const FlowLookup& lookup);
// The address bytes of a dotted-decimal text in the form the tuple text writes it (four
// numbers 0 to 255 without leading zeros); nothing for any other text.
std::optional<std::array<uint8_t, 4>> ParseCanonicalIPv4(std::string_view text);

}  // namespace packetAnalyzer
