// The probe of the local address for live capture.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace packetAnalyzer {

// The local IPv4 address used to reach the public internet, from a UDP socket connected
// (nothing sent) to constants::kProbeAddress port 80, or why it is not known: error is then
// e.g. "dial udp 198.51.100.1:80: connect: network is unreachable".
struct OutboundIP {
  std::array<uint8_t, 4> address{};
  std::string error;  // empty when the address is known
};
OutboundIP GetOutboundIP();

}  // namespace packetAnalyzer
