// Texts of the decoder: failure reasons, IP protocol names, port texts.
#include <array>

#include "decoder/decoder.h"

namespace decoder {
namespace {

// The reasons, by failure code; each "%d" takes the failure's next number.
constexpr std::array<std::string_view, 31> kReasons = {
    "",
    "Unable to decode LinkType %d",
    "Ethernet packet too small",
    "Linux SLL packet too small",
    "Linux SLL2 packet too small",
    "Loopback packet too small",
    "Unable to decode address family %d",
    "Unable to decode IP version %d",
    "Unable to decode EthernetType %d",
    "Dot1Q packet too small",
    "MPLS packet too small",
    "PPPoE packet too small",
    "Invalid ip4 header. Length %d less than 20",
    "Invalid (too small) IP length (%d < 20)",
    "Invalid (too small) IP header length (%d < 5)",
    "Invalid IP header length > IP length (%d > %d)",
    "Not all IP header bytes available",
    "Unable to decode IPProtocol %d",
    "Invalid ip6 header. Length %d less than 40",
    "IPv6 extension header too small",
    "Invalid TCP header. Length %d less than 20",
    "Invalid TCP data offset %d < 5",
    "TCP data offset greater than packet length",
    "Invalid TCP option length %d < 2",
    "Invalid TCP option length %d exceeds remaining %d bytes",
    "Invalid UDP header. Length %d less than 8",
    "UDP packet too small: %d bytes",
    "GRE packet too small",
    "VXLAN packet too small",
    "Geneve packet too small",
    "GTP packet too small",
};
static_assert(kReasons.size() == static_cast<size_t>(FailureCode::GTPTooSmall) + 1);

// Protocol names, by number: the known ones by name, every other as "IPProtocol" and its
// number, so that no two numbers share a name.
struct ProtocolNames {
  std::array<std::array<char, 20>, 256> text{};
  std::array<uint8_t, 256> length{};
};

constexpr ProtocolNames MakeProtocolNames() {
  ProtocolNames t;
  auto set = [&t](int p, std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) t.text[p][i] = name[i];
    t.length[p] = static_cast<uint8_t>(name.size());
  };
  for (int p = 0; p < 256; ++p) {
    char digits[3] = {static_cast<char>('0' + p / 100), static_cast<char>('0' + p / 10 % 10),
                      static_cast<char>('0' + p % 10)};
    int skip = p >= 100 ? 0 : p >= 10 ? 1 : 2;
    std::string_view prefix = "IPProtocol";
    size_t n = 0;
    for (char c : prefix) t.text[p][n++] = c;
    for (int i = skip; i < 3; ++i) t.text[p][n++] = digits[i];
    t.length[p] = static_cast<uint8_t>(n);
  }
  set(0, "IPv6HopByHop");
  set(1, "ICMPv4");
  set(2, "IGMP");
  set(4, "IPv4");
  set(6, "TCP");
  set(17, "UDP");
  set(41, "IPv6");
  set(43, "IPv6Routing");
  set(44, "IPv6Fragment");
  set(47, "GRE");
  set(50, "IPSecESP");
  set(51, "IPSecAH");
  set(58, "ICMPv6");
  set(59, "IPv6NoNextHeader");
  set(60, "IPv6Destination");
  set(88, "EIGRP");
  set(89, "OSPF");
  set(103, "PIM");
  set(112, "VRRP");
  set(115, "L2TPv3");
  set(132, "SCTP");
  set(136, "UDPLite");
  return t;
}

constexpr ProtocolNames kProtocolNames = MakeProtocolNames();

}  // namespace

void AppendFailureText(std::string& out, const Failure& f) {
  out.append("Packet decoding error: ");
  const auto index = static_cast<size_t>(f.code);
  std::string_view reason = index < kReasons.size() ? kReasons[index] : "";
  const int64_t numbers[2] = {f.a, f.b};
  int used = 0;
  for (size_t at = reason.find("%d"); at != std::string_view::npos; at = reason.find("%d")) {
    out.append(reason.substr(0, at));
    textform::AppendInt(out, numbers[used < 2 ? used : 1]);
    ++used;
    reason.remove_prefix(at + 2);
  }
  out.append(reason);
}

std::string FailureText(const Failure& f) {
  std::string out;
  AppendFailureText(out, f);
  return out;
}

std::string_view ProtocolName(uint8_t protocol) {
  return std::string_view(kProtocolNames.text[protocol].data(), kProtocolNames.length[protocol]);
}

void AppendPortText(std::string& out, uint16_t port, uint16_t nameId) {
  textform::AppendInt(out, port);
  const std::string_view name = PortNameById(nameId);
  if (!name.empty()) {
    out.push_back('(');
    out.append(name);
    out.push_back(')');
  }
}

}  // namespace decoder
