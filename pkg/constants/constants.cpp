#include "pkg/constants/constants.h"

namespace constants {

pcap_t* Handle = nullptr;
std::string Err;

namespace {
std::unordered_map<std::string, int> mapKeys;
std::map<int, std::string> mapLabels;
}  // namespace

const std::unordered_map<std::string, int>& MapKeys() { return mapKeys; }
const std::map<int, std::string>& MapLabels() { return mapLabels; }

void BuildTables() {
  mapKeys.clear();
  mapLabels.clear();
  for (int i = 0; i < kNumSlots; ++i) mapKeys.emplace(std::string(kKeyNames[i]), kKeyIndices[i]);
  for (int i = 0; i < kNumLabels; ++i) mapLabels.emplace(kLabelIndices[i], std::string(kLabelTexts[i]));
}

}  // namespace constants
