#include "pkg/packetAnalyzer/checkpoint.h"

namespace packetAnalyzer {

std::optional<std::string> StartUp(Analyzer&) { return std::nullopt; }

void Checkpoint(Analyzer&) {}

}  // namespace packetAnalyzer
