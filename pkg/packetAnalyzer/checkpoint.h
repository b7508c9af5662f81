// The work done at a checkpoint count: selecting, classifying and reporting the flows and
// rewriting the statistics file.
#pragma once

#include "pkg/packetAnalyzer/analyzerState.h"

namespace packetAnalyzer {

// The directory of the statistics file, made by the analyser at start-up.
inline constexpr const char* kOutputDirectory = "flowOutput";

// Selects, classifies and reports the flows and rewrites the statistics file.
void Checkpoint(Analyzer& a);

}  // namespace packetAnalyzer
