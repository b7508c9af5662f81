/*
 * Finds the local IPv4 address the kernel would send from towards the probe address, by connecting
 * a datagram socket and reading back its own end; a failing socket, connect or getsockname call
 * yields an error text instead.
 */
#include "pkg/packetAnalyzer/outboundIP.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/constants/addresses.h"
#include "platform/descriptor.h"
#include "platform/errnoText.h"

namespace packetAnalyzer {

namespace {

// "dial udp 198.51.100.1:80: connect: network is unreachable".
OutboundIP DialFailed(const char* op, int err) {
  OutboundIP failed;
  failed.error = std::string("dial udp ") + constants::kProbeAddress + ":" +
                 std::to_string(constants::kProbePort) + ": " + op + ": " +
                 platform::ErrnoText(err, platform::FirstLetter::LowerUnlessAcronym);
  return failed;
}

}  // namespace

OutboundIP GetOutboundIP() {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(constants::kProbePort));
  inet_pton(AF_INET, constants::kProbeAddress, &remote.sin_addr);

  const platform::Descriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // errno is read into the argument before DialFailed builds its strings, which could overwrite
  // it.
  if (socket.fd < 0) return DialFailed("socket", errno);
  // Connecting a UDP socket sends nothing: it only picks the route and the local address.
  int rc = 0;
  // A signal that interrupts the call is no verdict on the route, so only other errors end the
  // probe.
  do {
    rc = connect(socket.fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return DialFailed("connect", errno);

  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(socket.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return DialFailed("getsockname", errno);
  }
  OutboundIP found;
  std::memcpy(found.address.data(), &local.sin_addr.s_addr, 4);
  return found;
}

}  // namespace packetAnalyzer
