// Tables and process-wide values shared by the packages: the record's slot names and labels,
// the checkpoint counts, the capture handle and its open error, and the fixed addresses.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace constants {

inline constexpr int kNumSlots = 50;
inline constexpr int kNumLabels = 41;

// The record layout: slot names and their indices, in two parallel arrays.
inline constexpr std::array<std::string_view, kNumSlots> kKeyNames = {
    "srcIP",
    "dstIP",
    "protocol",
    "srcPort",
    "dstPort",
    "flowDuration",
    "flowLength",
    "fwdFlowLength",
    "bwdFlowLength",
    "packetSizeTotal",
    "packetSizeMean",
    "packetSizeStd",
    "packetSizeMin",
    "packetSizeMax",
    "fwdPacketSizeTotal",
    "bwdPacketSizeTotal",
    "fwdPacketSizeMean",
    "bwdPacketSizeMean",
    "fwdPacketSizeStd",
    "bwdPacketSizeStd",
    "fwdPacketSizeMin",
    "bwdPacketSizeMin",
    "fwdPacketSizeMax",
    "bwdPacketSizeMax",
    "IATTotal",
    "IATMean",
    "IATStd",
    "IATMin",
    "IATMax",
    "fwdIATTotal",
    "bwdIATTotal",
    "fwdIATMean",
    "bwdIATMean",
    "fwdIATStd",
    "bwdIATStd",
    "fwdIATMin",
    "bwdIATMin",
    "fwdIATMax",
    "bwdIATMax",
    "flowStartTime",
    "flowPrevTime",
    "fwdFlowPrevTime",
    "bwdFlowPrevTime",
    "minPacketsBool",
    "fwdPacketSizeArr",
    "bwdPacketSizeArr",
    "fwdIATArr",
    "bwdIATArr",
    "IATArr",
    "packetSizeArr",
};
inline constexpr std::array<int, kNumSlots> kKeyIndices = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
    34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49,
};

// Labels of slots 0 to 40, in two parallel arrays.
inline constexpr std::array<int, kNumLabels> kLabelIndices = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
    21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
};
inline constexpr std::array<std::string_view, kNumLabels> kLabelTexts = {
    "Source IP",
    "Dest IP",
    "Protocol",
    "Source Port",
    "Dest Port",
    "Flow Duration",
    "Flow Length",
    "Forward Flow Length",
    "Backward Flow Length",
    "Packet Size Total",
    "Packet Size Mean",
    "Packet Size Std",
    "Packet Size Min",
    "Packet Size Max",
    "Forward Packet Size Total",
    "Backward Packet Size Total",
    "Forward Packet Size Mean",
    "Backward Packet Size Mean",
    "Forward Packet Size Std",
    "Backward Packet Size Std",
    "Forward Packet Size Min",
    "Backward Packet Size Min",
    "Forward Packet Size Max",
    "Backward Packet Size Max",
    "IAT Total",
    "IAT Mean",
    "IAT Std",
    "IAT Min",
    "IAT Max",
    "Forward IAT Total",
    "Backward IAT Total",
    "Forward IAT Mean",
    "Backward IAT Mean",
    "Forward IAT Std",
    "Backward IAT Std",
    "Forward IAT Min",
    "Backward IAT Min",
    "Forward IAT Max",
    "Backward IAT Max",
    "Flow Start Time",
    "Flow Latest Time",
};

// The key table at compile time: the index of a slot name. A name that is not in the table
// does not compile. (The label table is read in order of kLabelIndices by the flow report.)
consteval int Key(std::string_view name) {
  for (int i = 0; i < kNumSlots; ++i) {
    if (kKeyNames[i] == name) return kKeyIndices[i];
  }
  throw "unknown slot name";
}

// The packet counts at which the analyser takes a checkpoint.
inline constexpr std::array<int64_t, 8> SaveIntervals = {
    100000, 500000, 1000000, 1500000, 2500000, 3000000, 4000000, 5000000,
};

// The result of opening the capture: written once by the open step.
extern pcap_t* Handle;
extern std::string Err;

// The live interface and the fixed addresses (documentation ranges).
inline constexpr const char* kLiveInterface = "wlp3s0";
inline constexpr const char* kDefaultLocalIP = "203.0.113.10";  // default of option localIP
inline constexpr const char* kProbeAddress = "198.51.100.1";    // dialled on port 80, never sent to
inline constexpr int kProbePort = 80;

}  // namespace constants
