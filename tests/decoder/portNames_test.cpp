// The service-name tables and the port text.
#include "decoder/portNames.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "decoder/decoder.h"

namespace {

// Checks the lookup from a port number to a name id, from that id to a service name, and the text
// that joins port and name. The small helpers run a port through the TCP or UDP lookup, so the
// tests compare finished strings. One test pins chosen ports, and the other walks the whole port
// range and checks that ids and names match one to one across both protocols.
std::string PortText(uint16_t port, uint16_t id) {
  std::string s;
  decoder::AppendPortText(s, port, id);
  return s;
}
std::string TcpText(uint16_t port) { return PortText(port, decoder::TcpPortNameId(port)); }
std::string UdpText(uint16_t port) { return PortText(port, decoder::UdpPortNameId(port)); }
std::string_view TcpName(uint16_t port) {
  return decoder::PortNameById(decoder::TcpPortNameId(port));
}
std::string_view UdpName(uint16_t port) {
  return decoder::PortNameById(decoder::UdpPortNameId(port));
}

TEST(PortNames, TellingRows) {
  struct Row {
    uint16_t port;
    const char* tcp;
    const char* udp;
  };
  // Ports 514 and 49001 carry a different name per protocol, and 4789 is named for UDP only, so
  // its TCP text is the bare number.
  const Row rows[] = {
      {0, "0", "0"},
      {1, "1(tcpmux)", "1(tcpmux)"},
      {22, "22(ssh)", "22(ssh)"},
      {53, "53(domain)", "53(domain)"},
      {80, "80(http)", "80(http)"},
      {443, "443(https)", "443(https)"},
      {514, "514(shell)", "514(syslog)"},
      {2049, "2049(shilp)", "2049(shilp)"},
      {3283, "3283(Apple Remote Desktop (Net Assistant))",
       "3283(Apple Remote Desktop (Net Assistant))"},
      {3679, "3679(Escale (Newton Dock))", "3679(Escale (Newton Dock))"},
      {4789, "4789", "4789(vxlan)"},
      {5353, "5353(mdns)", "5353(mdns)"},
      {8080, "8080(http-alt)", "8080(http-alt)"},
      {40000, "40000(safetynetp)", "40000(safetynetp)"},
      {49001, "49001(nusrp)", "49001(nusdp-disc)"},
      {49002, "49002", "49002"},
      {49152, "49152", "49152"},
      {65535, "65535", "65535"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(TcpText(r.port), r.tcp);
    EXPECT_EQ(UdpText(r.port), r.udp);
  }
}

TEST(PortNames, TableSizesAndNameIds) {
  int tcp = 0, udp = 0;
  std::map<uint16_t, std::string_view> nameOfId;
  std::map<std::string_view, uint16_t> idOfName;
  auto check = [&](uint16_t port, uint16_t id, std::string_view name) {
    EXPECT_EQ(decoder::PortNameById(id), name) << port;
    if (id == 0) {
      EXPECT_TRUE(name.empty()) << port;
      return;
    }
    EXPECT_FALSE(name.empty()) << port;
    // Splitting a tuple at "--" must give back its fields.
    EXPECT_EQ(name.find("--"), std::string_view::npos) << name;
    // A hyphen at either end would merge with the "--" separator into "---", and a split would cut
    // in the wrong place.
    EXPECT_NE(name.front(), '-') << name;
    EXPECT_NE(name.back(), '-') << name;
    // emplace keeps an entry that is already there, so n->second is the first name seen for this
    // id, from either protocol.
    auto [n, newId] = nameOfId.emplace(id, name);
    EXPECT_EQ(n->second, name) << "id " << id << " names two texts";
    auto [i, newName] = idOfName.emplace(name, id);
    EXPECT_EQ(i->second, id) << name << " has two ids";
  };
  // The counter is wider than a port because a uint16_t would wrap from 65535 to 0 and the loop
  // would never end.
  for (uint32_t port = 0; port <= 65535; ++port) {
    const auto p = static_cast<uint16_t>(port);
    check(p, decoder::TcpPortNameId(p), TcpName(p));
    check(p, decoder::UdpPortNameId(p), UdpName(p));
    // What a tuple's port field keeps instead of a name (packetAnalyzer::PortField).
    EXPECT_EQ(decoder::UdpPortNameDiffers(p), TcpName(p) != UdpName(p)) << port;
    if (!TcpName(p).empty()) ++tcp;
    if (!UdpName(p).empty()) ++udp;
    if (port == 0 || port > 49001) {
      EXPECT_EQ(decoder::TcpPortNameId(p), 0) << port;
      EXPECT_EQ(decoder::UdpPortNameId(p), 0) << port;
    }
  }
  EXPECT_EQ(tcp, 5797);
  EXPECT_EQ(udp, 5458);
  // check requires a name for every nonzero id a port has, so 60000 must belong to no port.
  EXPECT_TRUE(decoder::PortNameById(60000).empty());
}

}  // namespace
