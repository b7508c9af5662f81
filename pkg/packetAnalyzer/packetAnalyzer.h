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
#include "pkg/packetAnalyzer/packetSummary.h"

namespace packetAnalyzer {

// Runs on a task of its own. Returns an error text when start-up fails (the output directory
// cannot be made, or the model is incomplete), nothing when the run ends at the target count
// or because no packet will come any more. Memory that runs out on the way ends the process
// with the fatal line "out of memory after <flows> flows (<packets> packets)" and status 1.
std::optional<std::string> Analyse(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname);

// The steps of Analyse, for driving the analyser without a capture.
//
// Sets the run's parameters of a fresh analyser.
void Configure(Analyzer& a, int64_t maxNumPackets, const std::string& localIP, bool ifLocalIPKnown,
               const std::string& fname);
// Counts one summarised packet and, when it is retained, creates or updates its flow and
// takes the checkpoint that falls on its count. The stop test is the caller's.
void AnalysePacket(Analyzer& a, const Summary& s);
// The address bytes of a dotted-decimal text in the form the tuple text writes it (four
// numbers 0 to 255 without leading zeros); nothing for any other text.
std::optional<std::array<uint8_t, 4>> ParseCanonicalIPv4(std::string_view text);

}  // namespace packetAnalyzer
