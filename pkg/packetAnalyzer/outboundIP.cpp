#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "pkg/constants/addresses.h"
#include "pkg/packetAnalyzer/networkCommon.h"
#include "platform/errnoText.h"

namespace packetAnalyzer {

namespace {

// "dial udp 198.51.100.1:80: connect: network is unreachable", then exit 1. The socket is
// left to the process's end, like everything on a fatal path.
[[noreturn]] void DialFailed(const char* op, int err) {
  logger::Fatal("dial udp ", constants::kProbeAddress, ":", std::to_string(constants::kProbePort),
                ": ", op, ": ",
                platform::ErrnoText(err, platform::FirstLetter::LowerUnlessAcronym));
}

}  // namespace

std::array<uint8_t, 4> GetOutboundIP() {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(constants::kProbePort));
  inet_pton(AF_INET, constants::kProbeAddress, &remote.sin_addr);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) DialFailed("socket", errno);
  // Connecting a UDP socket sends nothing: it only picks the route and the local address.
  int rc = 0;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) DialFailed("connect", errno);

  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    DialFailed("getsockname", errno);
  }
  close(fd);

  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &local.sin_addr.s_addr, 4);
  return out;
}

}  // namespace packetAnalyzer
