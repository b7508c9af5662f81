// The decoder on real captures (tests/data/pcaps): the decode failures of every packet of a
// file, and the packets that give an IPv4 TCP or UDP tuple.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "tests/support/decoderPacket.h"
#include "timepoint/timepoint.h"

namespace {

std::string CapturePath(const std::string& name) {
  return std::string(FLOWANALYZER_TEST_DATA) + "/pcaps/" + name;
}

// Decodes every packet of a capture file with the file's link type.
void ForEachPacket(const std::string& name, int& linkType,
                   const std::function<void(const decoder::CopiedPacket&)>& visit) {
  char err[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = pcap_open_offline(CapturePath(name).c_str(), err);
  ASSERT_NE(handle, nullptr) << err;
  linkType = pcap_datalink(handle);
  decoder::CopiedPacket packet;
  pcap_pkthdr* header = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(handle, &header, &data) == 1) {
    decoder::Fill(packet, {data, header->caplen}, header->len,
                  timepoint::Timestamp{int64_t{header->ts.tv_sec} * 1000000000}, linkType);
    visit(packet);
  }
  pcap_close(handle);
}

struct CaptureCase {
  const char* file;
  int linkType;
  int packets;
  int tuples;            // packets with an IPv4 layer and a TCP or UDP layer
  std::string failures;  // "reason ×count" in order of reason, joined by "; "
};

TEST(Captures, FailuresAndTuplePackets) {
  const std::vector<CaptureCase> cases = {
      {"802.1ad_QinQ.pcap", 1, 2, 0, ""},
      {"LINKTYPE_IPV4.pcap", 228, 1, 1, ""},
      {"LINKTYPE_IPV4_invalid.pcap", 228, 1, 0, "Invalid (too small) IP header length (0 < 5) ×1"},
      {"LINKTYPE_RAW_ipv4.pcap", 12, 1, 1, ""},
      {"arista_ether.pcap", 1, 16, 0, "Unable to decode EthernetType 53899 ×16"},
      {"babel_update_oobr.pcap", 1, 107, 101,
       "Unable to decode EthernetType 1792 ×2; Unable to decode EthernetType 2280 ×1; "
       "Unable to decode EthernetType 45316 ×1"},
      {"beep-oobr.pcap", 229, 2, 0,
       "TCP data offset greater than packet length ×1; Unable to decode IPProtocol 48 ×1"},
      {"bigtcp-ipv4-vxlan-ipv6.pcap", 1, 1, 1, ""},
      {"decnet-shorthdr-oobr.pcap", 1, 15, 0,
       "Unable to decode EthernetType 12336 ×14; Unable to decode EthernetType 24579 ×1"},
      {"dhcpv6-ia-na.pcap", 1, 4, 0, ""},
      {"geneve-gcp.pcap", 1, 1, 1, ""},
      {"geneve.pcap", 1, 39, 39, ""},
      {"gre-heapoverflow-1.pcap", 1, 2, 0,
       "GRE packet too small ×1; Unable to decode EthernetType 12336 ×1"},
      {"gso-ipv4-geneve-ipv4.pcap", 1, 1, 1, ""},
      {"gso-ipv4-vxlan-ipv4.pcap", 1, 1, 1, ""},
      {"heap-overflow-1.pcap", 12, 1, 0, "Unable to decode IP version 3 ×1"},
      {"icmp-cksum-oobr-1.pcap", 113, 1, 0, ""},
      {"ikev2four.pcap", 0, 21, 21, ""},
      {"ip6_frag_asan.pcap", 1, 1, 0, "IPv6 extension header too small ×1"},
      {"ip_printroute_asan.pcap", 1, 1, 0, "Not all IP header bytes available ×1"},
      {"ipv4_invalid_hdr_length.pcap", 1, 1, 0, "Invalid (too small) IP header length (4 < 5) ×1"},
      {"ipv4_invalid_length.pcap", 1, 1, 0, "Invalid ip4 header. Length 19 less than 20 ×1"},
      {"ipv4_invalid_total_length.pcap", 1, 1, 1, ""},
      {"ipv6-rthdr-oobr.pcap", 229, 1, 0, "IPv6 extension header too small ×1"},
      {"ipv6-srh-ipproto-ether.pcap", 1, 1, 0, "Unable to decode IPProtocol 143 ×1"},
      {"ipv6-too-long-jumbo.pcap", 1, 1, 0, "Unable to decode IPProtocol 12 ×1"},
      {"ipv6_39_byte_header.pcap", 1, 1, 0, "Invalid ip6 header. Length 25 less than 40 ×1"},
      {"ipv6_mobility_1.pcap", 229, 16, 0, "Unable to decode IPProtocol 135 ×16"},
      {"kday2.pcap", 1, 5, 4, "Unable to decode EthernetType 35074 ×1"},
      {"kday3.pcap", 1, 9, 9, "Invalid TCP data offset 0 < 5 ×1"},
      {"kday4.pcap", 1, 13, 11, "Unable to decode IPProtocol 240 ×1"},
      {"l2tp-avp-overflow.pcap", 1, 20, 18, "Ethernet packet too small ×2"},
      {"ldp-common-session.pcap", 1, 22, 22, ""},
      // libpcap reports the file's link type 100 as 11; the decoder names the value it gets.
      {"llc-xid-heapoverflow.pcap", 11, 1, 0, "Unable to decode LinkType 11 ×1"},
      {"mpls-label-heapoverflow.pcap", 1, 1, 0, ""},
      {"nflog.pcap", 239, 4, 0, "Unable to decode LinkType 239 ×4"},
      {"pppoes.pcap", 1, 2, 0, ""},
      {"pptp.pcap", 1, 23, 22, "Unable to decode EthernetType 34827 ×1"},
      {"quic_handshake.pcap", 0, 18, 0, ""},
      {"rpvstp-trunk-native-vid5.pcap", 1, 22, 0, "Unable to decode EthernetType 36864 ×1"},
      {"rsvp_cap.pcap", 1, 1, 0, "Unable to decode IPProtocol 46 ×1"},
      // Its second packet has no captured bytes at all: too small for an Ethernet header.
      {"rx_serviceid_oobr.pcap", 1, 3, 1, "Ethernet packet too small ×1"},
      {"syslog_udp.pcap", 1, 4, 4, ""},
      {"tcp-auth-heapoverflow.pcap", 1, 1, 1, "TCP data offset greater than packet length ×1"},
      {"tcp_header_heapoverflow.pcap", 1, 1, 1, "Invalid TCP header. Length 12 less than 20 ×1"},
      {"tok2str-oobr-2.pcap", 1, 1, 1, ""},
      {"udp-length-heapoverflow.pcap", 1, 1, 1, "Invalid UDP header. Length 4 less than 8 ×1"},
      {"various_gre.pcap", 1, 100, 0,
       "Unable to decode EthernetType 35081 ×20; Unable to decode EthernetType 36864 ×5; "
       "Unable to decode EthernetType 8192 ×2"},
      {"vxlan.pcap", 1, 10, 10, ""},
  };
  const std::string prefix = "Packet decoding error: ";
  for (const CaptureCase& c : cases) {
    SCOPED_TRACE(c.file);
    int linkType = -1, packets = 0, tuples = 0;
    std::map<std::string, int> failures;
    ForEachPacket(c.file, linkType, [&](const decoder::CopiedPacket& p) {
      ++packets;
      const decoder::Layers& l = p.layers;
      if (l.hasIPv4 && (l.hasTCP || l.hasUDP)) ++tuples;
      if (l.failure) {
        const std::string text = decoder::FailureText(l.failure);
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        ++failures[text.substr(prefix.size())];
      }
      for (int i = 0; i < l.count; ++i) {
        ASSERT_LE(uint64_t{l.layers[i].offset} + l.layers[i].length, p.data.size());
      }
    });
    std::string got;
    for (const auto& [reason, count] : failures) {
      if (!got.empty()) got += "; ";
      got += reason + " ×" + std::to_string(count);
    }
    EXPECT_EQ(linkType, c.linkType);
    EXPECT_EQ(packets, c.packets);
    EXPECT_EQ(tuples, c.tuples);
    EXPECT_EQ(got, c.failures);
  }
}

TEST(Captures, TunnelledAndCutTransportLayers) {
  int linkType = 0;
  std::vector<decoder::Layers> seen;
  auto collect = [&](const decoder::CopiedPacket& p) { seen.push_back(p.layers); };

  // VXLAN carrying TCP: outer IPv4 and UDP, inner TCP.
  ForEachPacket("gso-ipv4-vxlan-ipv4.pcap", linkType, collect);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasIPv4 && seen[0].hasTCP && seen[0].hasUDP);
  EXPECT_EQ(seen[0].ipv4.protocol, 17);
  EXPECT_EQ(seen[0].udp.dst, 4789);
  EXPECT_FALSE(seen[0].failure);

  // An IPv4 total length of 0 (segmentation offload) in front of VXLAN and IPv6 TCP: the
  // outer layers are decoded; the inner IPv6 header has payload length 0 and no jumbo
  // option, so its payload is empty and no TCP layer follows.
  seen.clear();
  ForEachPacket("bigtcp-ipv4-vxlan-ipv6.pcap", linkType, collect);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasIPv4 && seen[0].hasUDP);
  EXPECT_FALSE(seen[0].hasTCP);
  EXPECT_FALSE(seen[0].failure);
  ASSERT_GE(seen[0].count, 6);
  EXPECT_EQ(seen[0].layers[1].length, 80046u);  // the whole IPv4 packet
  EXPECT_EQ(seen[0].layers[5].type, decoder::LayerType::IPv6);

  // A TCP header cut to 12 bytes: the layer is there, with ports 0.
  seen.clear();
  ForEachPacket("tcp_header_heapoverflow.pcap", linkType, collect);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].hasIPv4 && seen[0].hasTCP);
  EXPECT_EQ(seen[0].tcp.src, 0);
  EXPECT_EQ(seen[0].tcp.dst, 0);

  // IPv4 fragments naming UDP decode no UDP layer.
  seen.clear();
  ForEachPacket("rx_serviceid_oobr.pcap", linkType, collect);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[0].hasIPv4);
  EXPECT_EQ(seen[0].ipv4.protocol, 17);
  EXPECT_FALSE(seen[0].hasUDP);
}

}  // namespace
