// Texts of the decoder: failure reasons, IP protocol names, port texts.
#include <array>

#include "decoder/decoder.h"
#include "decoder/portNames.h"
#include "textform/textform.h"

namespace decoder {
namespace {

// The reason of each failure code; each "%d" takes the failure's next number. A switch
// without a default, so that a code without its reason does not compile.
constexpr std::string_view Reason(FailureCode code) {
  // The "%d" count sets which numbers a reason shows: none, the value alone, or the value and then
  // the bound. Limits such as the 20 in "less than 20" are part of the text, so bound stays unseen
  // there.
  switch (code) {
    case FailureCode::None:
      return "";
    case FailureCode::UnknownLinkType:
      return "Unable to decode LinkType %d";
    case FailureCode::EthernetTooSmall:
      return "Ethernet packet too small";
    case FailureCode::LinuxSLLTooSmall:
      return "Linux SLL packet too small";
    case FailureCode::LinuxSLL2TooSmall:
      return "Linux SLL2 packet too small";
    case FailureCode::LoopbackTooSmall:
      return "Loopback packet too small";
    case FailureCode::UnknownAddressFamily:
      return "Unable to decode address family %d";
    case FailureCode::UnknownIPVersion:
      return "Unable to decode IP version %d";
    case FailureCode::UnknownEtherType:
      return "Unable to decode EthernetType %d";
    case FailureCode::Dot1QTooSmall:
      return "Dot1Q packet too small";
    case FailureCode::MPLSTooSmall:
      return "MPLS packet too small";
    case FailureCode::PPPoETooSmall:
      return "PPPoE packet too small";
    case FailureCode::IPv4HeaderTooShort:
      return "Invalid ip4 header. Length %d less than 20";
    case FailureCode::IPv4LengthTooSmall:
      return "Invalid (too small) IP length (%d < 20)";
    case FailureCode::IPv4HeaderLengthTooSmall:
      return "Invalid (too small) IP header length (%d < 5)";
    case FailureCode::IPv4HeaderLongerThanIP:
      // The one pair in which both numbers are lengths: the header length must be in value and the
      // IP length in bound, or the sentence reads backwards.
      return "Invalid IP header length > IP length (%d > %d)";
    case FailureCode::IPv4HeaderBytesMissing:
      return "Not all IP header bytes available";
    case FailureCode::UnknownIPProtocol:
      return "Unable to decode IPProtocol %d";
    case FailureCode::IPv6HeaderTooShort:
      return "Invalid ip6 header. Length %d less than 40";
    case FailureCode::IPv6ExtensionTooSmall:
      return "IPv6 extension header too small";
    case FailureCode::TCPHeaderTooShort:
      return "Invalid TCP header. Length %d less than 20";
    case FailureCode::TCPDataOffsetTooSmall:
      return "Invalid TCP data offset %d < 5";
    case FailureCode::TCPDataOffsetTooLarge:
      return "TCP data offset greater than packet length";
    case FailureCode::TCPOptionLengthTooSmall:
      return "Invalid TCP option length %d < 2";
    case FailureCode::TCPOptionLengthTooLarge:
      return "Invalid TCP option length %d exceeds remaining %d bytes";
    case FailureCode::UDPHeaderTooShort:
      return "Invalid UDP header. Length %d less than 8";
    case FailureCode::UDPLengthTooSmall:
      return "UDP packet too small: %d bytes";
    case FailureCode::GRETooSmall:
      return "GRE packet too small";
    case FailureCode::VXLANTooSmall:
      return "VXLAN packet too small";
    case FailureCode::GeneveTooSmall:
      return "Geneve packet too small";
    case FailureCode::GTPTooSmall:
      return "GTP packet too small";
  }
  // Reached only by a value outside the enumerators; the failure text is then the prefix alone, as
  // for None.
  return "";
}

// Protocol names, by number: the known ones by name, every other as "IPProtocol" and its
// number, so that no two numbers share a name.
struct ProtocolNames {
  // Room for the longest name, "IPv6NoNextHeader" with 16 characters. A name over 20 would write
  // past the row, which constant evaluation rejects at compile time.
  std::array<std::array<char, 20>, 256> text{};
  std::array<uint8_t, 256> length{};
};

constexpr ProtocolNames MakeProtocolNames() {
  ProtocolNames t;
  // Overwrites only the first characters of a row, so the tail of an earlier, longer name stays:
  // "TCP" over "IPProtocol6" leaves "TCProtocol6". The length of 3 is what cuts it off, so text
  // must not be read without length.
  auto set = [&t](int p, std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) t.text[p][i] = name[i];
    t.length[p] = static_cast<uint8_t>(name.size());
  };
  // Every row gets its numbered name first and the set calls below replace some of them; run after
  // them, this loop would wipe out the known names. p is an int because a uint8_t could never
  // reach 256.
  for (int p = 0; p < 256; ++p) {
    char digits[3] = {static_cast<char>('0' + p / 100), static_cast<char>('0' + p / 10 % 10),
                      static_cast<char>('0' + p % 10)};
    // Drops leading zeros but keeps at least one digit: 47 has the digits 0, 4, 7 and skips one,
    // giving "47"; 0 skips two and gives "0".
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
  std::string_view reason = Reason(f.code);
  const int64_t numbers[2] = {f.value, f.bound};
  int used = 0;
  // Each round copies the text before the next "%d", puts a number in its place and cuts both off
  // the front of reason. With value 24 and bound 22, IPv4HeaderLongerThanIP ends in "(24 > 22)".
  for (size_t at = reason.find("%d"); at != std::string_view::npos; at = reason.find("%d")) {
    out.append(reason.substr(0, at));
    // The index stops at 1, so a reason with a third "%d" would repeat the bound instead of
    // reading past the array.
    textform::AppendInt(out, numbers[used < 2 ? used : 1]);
    ++used;
    reason.remove_prefix(at + 2);
  }
  // What follows the last "%d", or the whole reason when it has none.
  out.append(reason);
}

// The view points into the constant table, so it stays valid for the whole run. Any uint8_t is a
// valid index into the 256 rows.
std::string_view ProtocolName(uint8_t protocol) {
  return std::string_view(kProtocolNames.text[protocol].data(), kProtocolNames.length[protocol]);
}

// The name comes from nameId alone and is not checked against port, so the caller must pass the id
// looked up for this port in the table of its protocol.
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
