// The live interface and the fixed addresses (documentation ranges).
#pragma once

namespace constants {

inline constexpr const char* kLiveInterface = "wlp3s0";
inline constexpr const char* kDefaultLocalIP = "203.0.113.10";  // default of option localIP
inline constexpr const char* kProbeAddress = "198.51.100.1";    // dialled on port 80, never sent to
inline constexpr int kProbePort = 80;

}  // namespace constants
