// The packet counts at which the analyser takes a checkpoint.
#pragma once

#include <array>
#include <cstdint>

namespace constants {

inline constexpr std::array<int64_t, 8> kCheckpointCounts = {
    100000, 500000, 1000000, 1500000, 2500000, 3000000, 4000000, 5000000,
};

}  // namespace constants
