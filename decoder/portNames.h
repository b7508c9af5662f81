// Internal to the decoder (and its tests): the generated service-name tables (portNames.cpp),
// their layout and the name of an id.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace decoder {

// The service name of a name id (decoder.h: TcpPortNameId, UdpPortNameId), empty for 0 and
// for ids that name nothing.
std::string_view PortNameById(uint16_t id);

}  // namespace decoder

namespace decoder::portnames {

// The highest port that has a service name in either table.
inline constexpr uint16_t kMaxNamedPort = 49001;

// One named port of a table: the port and the id of its name (index into the name list).
struct PortName {
  uint16_t port;
  uint16_t id;
};

// Name id by port number, 0 for ports without a name.
using DenseIds = std::array<uint16_t, kMaxNamedPort + 1>;

template <size_t N>
constexpr DenseIds MakeDense(const std::array<PortName, N>& rows) {
  DenseIds ids{};
  for (const PortName& row : rows) ids[row.port] = row.id;
  return ids;
}

}  // namespace decoder::portnames
