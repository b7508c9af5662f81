// The analyser's start-up (model, output directory) and the work done at a checkpoint count.
#pragma once

#include <optional>
#include <string>

#include "pkg/packetAnalyzer/analyzerState.h"

namespace packetAnalyzer {

// Runs before the first packet is taken. Returns an error text when the analyser cannot
// start (the task then ends with it).
std::optional<std::string> StartUp(Analyzer& a);

// Selects, classifies and reports the flows and rewrites the statistics file.
void Checkpoint(Analyzer& a);

}  // namespace packetAnalyzer
