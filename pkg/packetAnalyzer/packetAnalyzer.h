// The analyser routine: counts every packet, groups retained ones into flows, takes the
// checkpoints and stops at the target count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capture/channel.h"

namespace packetAnalyzer {

// Runs on a task of its own. Returns an error text when start-up fails (the output directory
// cannot be made, or the model is incomplete), nothing when the run ends at the target count
// or because no packet will come any more.
std::optional<std::string> Halvane(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname);

}  // namespace packetAnalyzer
