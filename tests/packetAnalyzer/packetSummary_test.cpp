// The packet summary: tuple texts and reverses of every packet shape, the decode-failure log
// line, the binary tuple against its text, and the reverse of tuple texts.
#include "pkg/packetAnalyzer/packetSummary.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/packetAnalyzer/flowTuple.h"
#include "support/craft.h"
#include "support/support.h"
#include "tests/support/tupleText.h"
#include "timepoint/timepoint.h"

using namespace craft;
using packetAnalyzer::FlowTuple;

namespace {

// Runs crafted Ethernet frames and recorded captures through DecodePacket and compares the
// resulting summaries with literal texts. MakePacket decodes the bytes, Shapes pairs each packet
// with its expected tuple, reverse and log message, and the same table drives both the text test
// of PacketInfo and the binary test of Summarize, so the two forms cannot drift apart. The hash,
// field-splitting and text-reversing tests build their input by hand instead. Log checks work by
// counting: a LogCapture gathers lines from its creation on, so each check must compare against
// the number seen before.
const timepoint::Timestamp kTime{1700000000123456789};

// The msg values of the lines written so far.
std::vector<std::string> Messages(const testsupport::LogCapture& log) {
  std::vector<std::string> msgs;
  for (const std::string& line : log.Lines()) {
    // The marker is five characters long, hence the 5 below. Everything after it is taken up to
    // the end of the line, so a quoted message keeps both its quotes. A line without the marker is
    // kept whole, so it still counts and shows up in a failed comparison.
    const size_t m = line.find(" msg=");
    msgs.push_back(m == std::string::npos ? line : line.substr(m + 5));
  }
  return msgs;
}

// The packet as the reader hands it to the analyser.
capture::DecodedPacket MakePacket(const Bytes& bytes, timepoint::Timestamp time = kTime,
                                  int linkType = 1, uint32_t wireLength = 0) {
  // These layers, and the temporary bytes that callers pass in, are gone by the time a test reads
  // the returned packet, so the tests may rely only on what the packet holds itself.
  decoder::Layers layers;
  capture::DecodedPacket p;
  // A wireLength of 0 means nothing was cut off: the size of the bytes then serves as the wire
  // length too. Passing 1514 with 60 bytes makes a truncated packet.
  capture::DecodePacket(bytes, wireLength ? wireLength : static_cast<uint32_t>(bytes.size()), time,
                        linkType, layers, p);
  return p;
}

const Ip4Opts kAB{.src = "192.0.2.1", .dst = "198.51.100.7"};

// One row of the table: a decoded packet and what must come out of it. Adding a row extends both
// PacketInfo.Shapes and Summarize.AgreesWithTheTexts.
struct Shape {
  const char* name;
  capture::DecodedPacket packet;
  std::string tuple;
  // The literal text "nil" stands for a packet without a reverse; Summarize must report such a
  // packet as not retained.
  std::string reverse;
  std::string log;  // the message of the one line logged, or empty for none
};

// Decodes the whole table anew on each call. Rows that break a header expect a log message as well
// as whatever part of the tuple could still be read.
std::vector<Shape> Shapes() {
  const std::string ab = "192.0.2.1--198.51.100.7";
  const std::string ba = "198.51.100.7--192.0.2.1";
  // Opens with a quote because the message is logged as a quoted value; each row that uses it
  // supplies the closing quote.
  const std::string err = "\"Error decoding some part of the packet:Packet decoding error: ";
  // A whole Ethernet frame, used as the VXLAN payload. Over an outer IPv4 header the tuple keeps
  // the outer addresses and UDP, but lists the inner ports 1234 and 80 before the outer 50000 and
  // 4789. Over IPv6 the addresses and protocol come from this frame.
  const Bytes inner = Eth(0x0800) + Ip4Tcp(1234, 80, {}, {.src = "10.0.0.1", .dst = "10.0.0.2"});
  // In these rows a reverse needs IPv4 addresses, TCP or UDP as the protocol, and ports; UDP also
  // needs a nonzero time, while TCP does not. So GRE with inner ports gives "nil", and so does a
  // UDP fragment, which has no ports. A transport header cut short still counts as having ports,
  // both 0, whereas a bad data offset or UDP length leaves the real ports in place.
  return {
      {"tcp", MakePacket(EthTcp(40000, 443, 10, kAB)), ab + "--TCP--40000(safetynetp)--443(https)",
       ba + "--TCP--443(https)--40000(safetynetp)", ""},
      {"udp mdns", MakePacket(EthUdp(5353, 5353, 20, {.src = "192.0.2.1", .dst = "224.0.0.251"})),
       "192.0.2.1--224.0.0.251--UDP--5353(mdns)--5353(mdns)",
       "224.0.0.251--192.0.2.1--UDP--5353(mdns)--5353(mdns)", ""},
      {"514 over tcp", MakePacket(EthTcp(514, 1023, 0, kAB)), ab + "--TCP--514(shell)--1023",
       ba + "--TCP--1023--514(shell)", ""},
      {"514 over udp", MakePacket(EthUdp(514, 1023, 4, kAB)), ab + "--UDP--514(syslog)--1023",
       ba + "--UDP--1023--514(syslog)", ""},
      {"4789 over tcp", MakePacket(EthTcp(50000, 4789, 0, kAB)), ab + "--TCP--50000--4789",
       ba + "--TCP--4789--50000", ""},
      {"4789 over udp", MakePacket(EthUdp(50000, 4789, 0, kAB)), ab + "--UDP--50000--4789(vxlan)",
       ba + "--UDP--4789(vxlan)--50000", ""},
      {"ports above the tables", MakePacket(EthUdp(49002, 65535, 0, kAB)),
       ab + "--UDP--49002--65535", ba + "--UDP--65535--49002", ""},
      {"icmp", MakePacket(Eth(0x0800) + Ip4(1, 8, kAB) + Fill(8)), ab + "--ICMPv4", "nil", ""},
      {"ipv6 tcp", MakePacket(Eth(0x86DD) + Ip6Tcp(1234, 80)), "--1234(search-agent)--80(http)",
       "nil", ""},
      {"ipv6 udp", MakePacket(Eth(0x86DD) + Ip6Udp(546, 547)),
       "--546(dhcpv6-client)--547(dhcpv6-server)", "nil", ""},
      {"arp", MakePacket(Eth(0x0806) + Fill(28)), "", "nil", ""},
      {"tcp header cut to 10 bytes", MakePacket(Eth(0x0800) + Ip4(6, 10, kAB) + Cut(Tcp(1, 2), 10)),
       ab + "--TCP--0--0", ba + "--TCP--0--0",
       err + "Invalid TCP header. Length 10 less than 20\""},
      {"udp header cut to 4 bytes",
       MakePacket(Eth(0x0800) + Ip4(17, 4, kAB) + Cut(Udp(1, 2, 0), 4)), ab + "--UDP--0--0",
       ba + "--UDP--0--0", err + "Invalid UDP header. Length 4 less than 8\""},
      {"bad tcp data offset keeps its ports",
       MakePacket(Eth(0x0800) + Ip4(6, 20, kAB) + Tcp(22, 2000, {}, 3)),
       ab + "--TCP--22(ssh)--2000(cisco-sccp)", ba + "--TCP--2000(cisco-sccp)--22(ssh)",
       err + "Invalid TCP data offset 3 < 5\""},
      {"bad udp length keeps its ports",
       MakePacket(Eth(0x0800) + Ip4(17, 8, kAB) + Udp(53, 3333, 0, 5)),
       ab + "--UDP--53(domain)--3333(dec-notes)", ba + "--UDP--3333(dec-notes)--53(domain)",
       err + "UDP packet too small: 5 bytes\""},
      {"udp, zero time", MakePacket(EthUdp(53, 3333, 0, kAB), timepoint::kZeroTime),
       ab + "--UDP--53(domain)--3333(dec-notes)", "nil", ""},
      {"tcp, zero time", MakePacket(EthTcp(8080, 3333, 0, kAB), timepoint::kZeroTime),
       ab + "--TCP--8080(http-alt)--3333(dec-notes)", ba + "--TCP--3333(dec-notes)--8080(http-alt)",
       ""},
      {"vxlan tcp", MakePacket(Eth(0x0800) + Ip4Udp(50000, 4789, Vxlan() + inner, kAB)),
       ab + "--UDP--1234(search-agent)--80(http)--50000--4789(vxlan)",
       ba + "--UDP--80(http)--1234(search-agent)", ""},
      {"vxlan tcp behind ipv6", MakePacket(Eth(0x86DD) + Ip6Udp(50000, 4789, Vxlan() + inner)),
       "10.0.0.1--10.0.0.2--TCP--1234(search-agent)--80(http)--50000--4789(vxlan)",
       "10.0.0.2--10.0.0.1--TCP--80(http)--1234(search-agent)", ""},
      {"tcp fragment behind ipv6 udp",
       MakePacket(Eth(0x86DD) +
                  Ip6Udp(7000, 4789,
                         Vxlan() + Eth(0x0800) +
                             Ip4(6, 20, {.src = "10.0.0.1", .fragment = 0x2000}) + Tcp(1, 2))),
       "10.0.0.1--198.51.100.7--TCP--7000(afs3-fileserver)--4789(vxlan)",
       "198.51.100.7--10.0.0.1--TCP--4789(vxlan)--7000(afs3-fileserver)", ""},
      {"gre carrying tcp",
       MakePacket(Eth(0x0800) + Ip4(47, 44, kAB) + Gre(0, 0x0800) + Ip4Tcp(1234, 80)),
       ab + "--GRE--1234(search-agent)--80(http)", "nil", ""},
      {"udp fragment",
       MakePacket(Eth(0x0800) +
                  Ip4(17, 16, {.src = "192.0.2.1", .dst = "198.51.100.7", .fragment = 0x2000}) +
                  Udp(1, 2, 8) + Fill(8)),
       ab + "--UDP", "nil", ""},
      {"ipv4 header only, naming tcp", MakePacket(Eth(0x0800) + Ip4(6, 0, kAB)), ab + "--TCP",
       "nil", ""},
      {"ipv4 with inconsistent lengths",
       MakePacket(Eth(0x0800) + Ip4(6, 20, {.src = "192.0.2.1", .dst = "198.51.100.7", .ihl = 4}) +
                  Tcp(1, 2)),
       ab + "--TCP", "nil", err + "Invalid (too small) IP header length (4 < 5)\""},
      {"unknown ethertype", MakePacket(Eth(0x9000) + Fill(30)), "", "nil",
       err + "Unable to decode EthernetType 36864\""},
      {"unknown link type", MakePacket(Fill(30), kTime, 271), "", "nil",
       err + "Unable to decode LinkType 271\""},
  };
}

TEST(PacketInfo, Shapes) {
  // Opened before Shapes() decodes the table, so a line logged by decoding alone would already
  // fail the first row, which expects none. The expected messages therefore come from PacketInfo.
  testsupport::LogCapture log;
  size_t lines = 0;
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const packetAnalyzer::PacketInfoResult r = packetAnalyzer::PacketInfo(s.packet);
    EXPECT_EQ(r.packet5Tuple, s.tuple);
    EXPECT_EQ(r.reverseTuple, s.reverse);
    EXPECT_EQ(r.packetSize, static_cast<int64_t>(s.packet.capturedLength));
    EXPECT_EQ(r.packetTime, s.packet.time);
    const std::vector<std::string> msgs = Messages(log);
    if (s.log.empty()) {
      EXPECT_EQ(msgs.size(), lines);
    } else {
      // An ASSERT, not an EXPECT, because back() on an empty vector is undefined; past this check
      // there is at least one message.
      ASSERT_EQ(msgs.size(), lines + 1);
      EXPECT_EQ(msgs.back(), s.log);
    }
    // Takes the actual count instead of adding the expected one, so a surplus line fails its own
    // row and not the rows after it.
    lines = msgs.size();
  }
}

// The full frame is 14 + 20 + 20 header bytes and 1460 of payload, 1514 in all. Cutting it to 60
// leaves the headers whole and 6 payload bytes, so the ports are still readable while the size
// must be 60, not 1514.
TEST(PacketInfo, SizeIsTheCapturedLength) {
  const capture::DecodedPacket p =
      MakePacket(Cut(EthTcp(40000, 443, 1460, kAB), 60), kTime, 1, 1514);
  EXPECT_TRUE(p.truncated);
  const packetAnalyzer::PacketInfoResult r = packetAnalyzer::PacketInfo(p);
  EXPECT_EQ(r.packetSize, 60);
  EXPECT_EQ(r.packet5Tuple, "192.0.2.1--198.51.100.7--TCP--40000(safetynetp)--443(https)");
}

// The binary summary says what the texts say: same text exactly when same tuple, retained
// exactly when the reverse is not "nil", and the binary reverse gives the reverse text.
TEST(Summarize, AgreesWithTheTexts) {
  testsupport::LogCapture log;
  std::vector<FlowTuple> tuples;
  for (const Shape& s : Shapes()) {
    SCOPED_TRACE(s.name);
    const packetAnalyzer::Summary sum = packetAnalyzer::Summarize(s.packet);
    EXPECT_EQ(packetAnalyzer::TupleText(sum.tuple), s.tuple);
    EXPECT_EQ(sum.retained, s.reverse != "nil");
    EXPECT_EQ(sum.packetSize, static_cast<int64_t>(s.packet.capturedLength));
    // Tuples and their reverses go into one list, so the pairwise check below also compares a
    // reverse with tuples from other rows.
    tuples.push_back(sum.tuple);
    if (sum.retained) {
      const FlowTuple r = packetAnalyzer::Reverse(sum.tuple);
      EXPECT_EQ(packetAnalyzer::TupleText(r), s.reverse);
      // Starts from r, not from sum.tuple, because the first reversal loses the second port part.
      // The "vxlan tcp" tuple has ports 1234, 80, 50000 and 4789; its reverse has just 80 and
      // 1234, and from there two more reversals change nothing.
      EXPECT_EQ(packetAnalyzer::Reverse(packetAnalyzer::Reverse(r)), r);
      tuples.push_back(r);
    }
  }
  const packetAnalyzer::FlowTupleHash hash;
  // Compares each tuple with the whole list, itself included. Some rows share a text on purpose or
  // by nature: ARP and the undecodable link type both give an empty one, and "udp, zero time"
  // matches the row with the bad UDP length. Those must be equal in binary too, so a difference
  // that the text does not show must not reach operator==.
  for (const FlowTuple& a : tuples) {
    for (const FlowTuple& b : tuples) {
      const bool sameText = packetAnalyzer::TupleText(a) == packetAnalyzer::TupleText(b);
      EXPECT_EQ(a == b, sameText) << packetAnalyzer::TupleText(a) << " / "
                                  << packetAnalyzer::TupleText(b);
      // Only this direction is required of a hash: unequal tuples may collide, so nothing is
      // checked for them here.
      if (a == b) {
        EXPECT_EQ(hash(a), hash(b));
      }
    }
  }
}

// A port read over TCP and over UDP is the same field when the two names are the same text.
TEST(Summarize, PortFieldsOfBothTablesCompareByText) {
  const auto tcp = packetAnalyzer::Summarize(MakePacket(EthTcp(22, 80, 0, kAB))).tuple;
  const auto udp = packetAnalyzer::Summarize(MakePacket(EthUdp(22, 80, 0, kAB))).tuple;
  EXPECT_EQ(tcp.ports[0], udp.ports[0]);  // 22(ssh) in both tables
  EXPECT_EQ(tcp.ports[1], udp.ports[1]);
  // Same number, different names: the field has to keep which table named the port, or these two
  // flows would merge although their texts differ.
  const auto tcp514 = packetAnalyzer::Summarize(MakePacket(EthTcp(514, 80, 0, kAB))).tuple;
  const auto udp514 = packetAnalyzer::Summarize(MakePacket(EthUdp(514, 80, 0, kAB))).tuple;
  EXPECT_NE(tcp514.ports[0], udp514.ports[0]);  // shell and syslog
}

// A tuple and its reverse hash alike (so a packet's two lookups look at one place); tuples
// that differ in any one field, the second port part included, get different hash values.
// A tuple with a second part hashes apart from its reverse, which drops that part.
TEST(FlowTupleHash, ReverseAlikeOtherwiseSpread) {
  const packetAnalyzer::FlowTupleHash hash;
  std::set<std::string> texts;
  std::set<size_t> hashes;
  FlowTuple base;
  base.src = {192, 0, 2, 1};
  base.dst = {198, 51, 100, 7};
  base.hasIPv4 = true;
  base.protocol = 6;
  base.partCount = 1;
  base.ports[0] = {40000, 0};
  base.ports[1] = {443, 0};
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<uint8_t>(i);
    // Runs from 1000 to 1255, so a changed port never equals the base's 40000 or 443. The byte b
    // does meet the base value once in each of the first three cases (1, 198 and 6), giving the
    // base tuple three times.
    const auto w = static_cast<uint16_t>(1000 + i);
    for (int f = 0; f < 8; ++f) {
      FlowTuple t = base;
      switch (f) {
        case 0:
          t.src[3] = b;
          break;
        case 1:
          t.dst[0] = b;
          break;
        case 2:
          t.protocol = b;
          break;
        case 3:
          t.ports[0].port = w;
          break;
        case 4:
          t.ports[1].port = w;
          break;
        case 5:
          t.ports[1].port = w;
          // Same port numbers as the case before, so the two differ in this flag alone and the
          // hash has to take it in.
          t.ports[1].udpName = 1;
          break;
        case 6:
          t.ports[2].port = w;
          t.partCount = 2;
          break;  // the second part: the
        case 7:
          t.ports[3].port = w;
          t.ports[3].udpName = 1;
          t.partCount = 2;
          break;  // reverse drops it
      }
      // The first six cases have one port part, where reversing just swaps the two ends, and the
      // hash must not depend on which end comes first.
      if (f < 6) {
        EXPECT_EQ(hash(t), hash(packetAnalyzer::Reverse(t))) << packetAnalyzer::TupleText(t);
      } else {
        EXPECT_NE(hash(t), hash(packetAnalyzer::Reverse(t))) << packetAnalyzer::TupleText(t);
      }
      // The flags are added because a port whose name is the same in both tables, or missing from
      // both, prints alike with either flag, and the two tuples would otherwise count as one text.
      texts.insert(packetAnalyzer::TupleText(t) + "/" + std::to_string(t.ports[1].udpName) + "/" +
                   std::to_string(t.ports[3].udpName));
      hashes.insert(hash(t));
    }
  }
  // The loop makes 2048 tuples, of which at most 2046 differ, since the base turns up three times.
  // The floor shows that the variations really took effect, so the equality below is not met by a
  // handful of values.
  EXPECT_GT(texts.size(), 1500u);
  // Sets drop duplicates, so a single collision between different tuples makes the left side
  // smaller.
  EXPECT_EQ(hashes.size(), texts.size());
}

// A flow's identity texts are the first five fields of its key's text, views of that text,
// made again for each key in the same buffer: a key without IPv4 has an empty first field, a
// second port part gives no more than five.
TEST(TupleTextAndFields, FirstFiveFieldsOfTheKeyText) {
  std::string buffer;
  FlowTuple tcp;
  tcp.hasIPv4 = true;
  tcp.src = {203, 0, 113, 250};
  tcp.dst = {198, 51, 100, 249};
  tcp.protocol = 6;
  tcp.partCount = 1;
  tcp.ports[0] = packetAnalyzer::TcpPortField(40000);
  tcp.ports[1] = packetAnalyzer::TcpPortField(443);
  // The views point into buffer and hold only until the next call refills it, so a has to be
  // checked before b is made.
  const auto a = packetAnalyzer::TupleTextAndFields(buffer, tcp);
  EXPECT_EQ(buffer, "203.0.113.250--198.51.100.249--TCP--40000(safetynetp)--443(https)");
  const std::array<std::string, 5> want = {"203.0.113.250", "198.51.100.249", "TCP",
                                           "40000(safetynetp)", "443(https)"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(a[i], want[i]) << i;
    // Shows that the fields are not copies: their data must lie inside the buffer. The end is
    // allowed as well, where an empty last field would point.
    EXPECT_TRUE(a[i].data() >= buffer.data() && a[i].data() <= buffer.data() + buffer.size());
  }

  // Fields are counted by position, not by meaning. With no addresses or protocol the text starts
  // with the separator, so field 0 is empty and the ports land in fields 1 and 2 instead of 3 and
  // 4.
  FlowTuple noIPv4;
  noIPv4.partCount = 1;
  noIPv4.ports[0] = packetAnalyzer::UdpPortField(53);
  noIPv4.ports[1] = packetAnalyzer::UdpPortField(5353);
  const auto b = packetAnalyzer::TupleTextAndFields(buffer, noIPv4);  // the buffer made again
  EXPECT_EQ(buffer, "--53(domain)--5353(mdns)");
  const std::array<std::string, 5> wantB = {"", "53(domain)", "5353(mdns)", "", ""};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[i], wantB[i]) << i;

  // The first two ports keep the fields made for TCP although the protocol is now 17, since the
  // name follows the port field and not the protocol. The text has seven fields, and the last two
  // do not reach the result.
  FlowTuple twoParts = tcp;
  twoParts.protocol = 17;
  twoParts.partCount = 2;
  twoParts.ports[2] = packetAnalyzer::UdpPortField(50000);
  twoParts.ports[3] = packetAnalyzer::UdpPortField(4789);
  const auto c = packetAnalyzer::TupleTextAndFields(buffer, twoParts);
  EXPECT_EQ(
      buffer,
      "203.0.113.250--198.51.100.249--UDP--40000(safetynetp)--443(https)--50000--4789(vxlan)");
  EXPECT_EQ(c[2], "UDP");
  EXPECT_EQ(c[4], "443(https)");

  // The ports copied from tcp are still set; partCount 0 alone keeps them out of the text and the
  // fields.
  FlowTuple noPorts = tcp;
  noPorts.partCount = 0;
  const auto d = packetAnalyzer::TupleTextAndFields(buffer, noPorts);
  EXPECT_EQ(buffer, "203.0.113.250--198.51.100.249--TCP");
  EXPECT_EQ(d[2], "TCP");
  EXPECT_EQ(d[3], "");
}

TEST(Reverse5Tuple, FieldsSplitAtEverySeparator) {
  using packetAnalyzer::Reverse5Tuple;
  // Works on text alone: the fields come out in the order 1, 0, 2, 4, 3, counted from 0, so with
  // exactly five fields a second reversal restores the input.
  const std::string five = "192.0.2.1--198.51.100.7--TCP--40000(safetynetp)--443(https)";
  EXPECT_EQ(Reverse5Tuple(five), "198.51.100.7--192.0.2.1--TCP--443(https)--40000(safetynetp)");
  EXPECT_EQ(Reverse5Tuple(Reverse5Tuple(five)), five);
  // Seven fields go in and five come out; as with the binary Reverse, the second port part is
  // dropped.
  EXPECT_EQ(Reverse5Tuple("A--B--UDP--1--2--3--4"), "B--A--UDP--2--1");
  // A service name may contain spaces and nested parentheses; it travels whole with its port
  // because only the double dash separates fields.
  EXPECT_EQ(Reverse5Tuple("1.1.1.1--2.2.2.2--TCP--3283(Apple Remote Desktop (Net Assistant))--9"),
            "2.2.2.2--1.1.1.1--TCP--9--3283(Apple Remote Desktop (Net Assistant))");
  // Fewer than five fields: the missing ones are empty, and nothing fails.
  EXPECT_EQ(Reverse5Tuple("A--B--TCP"), "B--A--TCP----");
  // Five empty fields joined by four separators make eight dashes.
  EXPECT_EQ(Reverse5Tuple(""), "--------");
}

TEST(IPv4Text, DottedDecimal) {
  EXPECT_EQ(packetAnalyzer::IPv4Text({0, 0, 0, 0}), "0.0.0.0");
  EXPECT_EQ(packetAnalyzer::IPv4Text({255, 255, 255, 255}), "255.255.255.255");
  EXPECT_EQ(packetAnalyzer::IPv4Text({10, 0, 100, 9}), "10.0.100.9");
  // Starts with text in the string to show that the address is added after it and does not replace
  // it.
  std::string s = "at ";
  packetAnalyzer::AppendIPv4(s, {192, 0, 2, 1});
  EXPECT_EQ(s, "at 192.0.2.1");
}

// Real captures: the tuple and reverse of every packet, and the log line of each failure,
// compared as one text per file.
TEST(PacketInfo, RealCaptures) {
  // The expected text holds, per packet, the tuple, a space, the reverse and a newline, followed
  // by a "log" line for each message that packet caused. A packet with neither addresses nor ports
  // therefore reads " nil", with a leading space.
  struct Case {
    const char* file;
    std::string expected;
  };
  const std::string err = "log \"Error decoding some part of the packet:Packet decoding error: ";
  const std::vector<Case> cases = {
      {"gso-ipv4-vxlan-ipv4.pcap",
       "10.25.132.11--10.25.132.13--UDP--37099--41547--60345--4789(vxlan) "
       "10.25.132.13--10.25.132.11--UDP--41547--37099\n"},
      {"tcp_header_heapoverflow.pcap",
       "48.48.48.48--48.48.48.48--TCP--0--0 48.48.48.48--48.48.48.48--TCP--0--0\n" + err +
           "Invalid TCP header. Length 12 less than 20\"\n"},
      {"kday3.pcap",
       "204.9.54.80--204.9.51.132--TCP--22(ssh)--50079 "
       "204.9.51.132--204.9.54.80--TCP--50079--22(ssh)\n"
       "204.9.51.132--204.9.54.80--TCP--27759--4782 204.9.54.80--204.9.51.132--TCP--4782--27759\n" +
           err +
           "Invalid TCP data offset 0 < 5\"\n"
           "204.9.51.132--204.243.53.80--TCP--50079--22(ssh) "
           "204.243.53.80--204.9.51.132--TCP--22(ssh)--50079\n"
           "204.9.64.80--204.9.40.10--TCP--55936--443(https) "
           "204.9.40.10--204.9.64.80--TCP--443(https)--55936\n"
           "204.0.55.10--204.9.54.80--TCP--323(rpki-rtr)--55936 "
           "204.9.54.80--204.0.55.10--TCP--55936--323(rpki-rtr)\n"
           "204.9.51.132--204.9.54.80--TCP--50079--22(ssh) "
           "204.9.54.80--204.9.51.132--TCP--22(ssh)--50079\n"
           "204.9.51.132--204.243.53.80--TCP--50079--22(ssh) "
           "204.243.53.80--204.9.51.132--TCP--22(ssh)--50079\n"
           "204.9.64.80--204.9.40.10--TCP--55936--443(https) "
           "204.9.40.10--204.9.64.80--TCP--443(https)--55936\n"
           "204.0.55.10--204.9.54.80--TCP--323(rpki-rtr)--55936 "
           "204.9.54.80--204.0.55.10--TCP--55936--323(rpki-rtr)\n"},
      {"syslog_udp.pcap",
       "10.0.0.20--10.0.0.72--UDP--47565--514(syslog) "
       "10.0.0.72--10.0.0.20--UDP--514(syslog)--47565\n"
       "10.0.0.20--10.0.0.72--UDP--33884--514(syslog) "
       "10.0.0.72--10.0.0.20--UDP--514(syslog)--33884\n"
       "10.0.0.20--10.0.0.71--UDP--52693--514(syslog) "
       "10.0.0.71--10.0.0.20--UDP--514(syslog)--52693\n"
       "10.0.0.20--10.0.0.71--UDP--52693--514(syslog) "
       "10.0.0.71--10.0.0.20--UDP--514(syslog)--52693\n"},
      {"rx_serviceid_oobr.pcap",
       "250.15.128.19--249.251.157.8--UDP nil\n"
       " nil\n" +
           err +
           "Ethernet packet too small\"\n"
           "0.0.0.0--0.0.0.0--UDP--0--7004(afs3-kaserver) "
           "0.0.0.0--0.0.0.0--UDP--7004(afs3-kaserver)--0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A fresh capture per file, matching the count in logged, which starts at 0 again.
    testsupport::LogCapture log;
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    const std::string path = std::string(FLOWANALYZER_TEST_DATA) + "/pcaps/" + c.file;
    pcap_t* h = pcap_open_offline(path.c_str(), errbuf);
    ASSERT_NE(h, nullptr) << errbuf;
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    // Unlike in MakePacket, the layers and the packet are reused for the whole file, so anything
    // left over from one packet would show in the text of the next.
    decoder::Layers layers;
    capture::DecodedPacket p;
    std::string got;
    size_t logged = 0;
    // Only 1 means a packet was read; the end of the file and a read error both end the loop, and
    // a file cut short shows as missing lines in got. The data pointer is good only until the next
    // read, so each packet is summarised within its own turn.
    while (pcap_next_ex(h, &hdr, &data) == 1) {
      // The fixed kTime replaces the recorded time. It must not be zero, because a UDP packet at
      // time zero has no reverse and the expected texts would turn to "nil".
      capture::DecodePacket({data, hdr->caplen}, hdr->len, kTime, pcap_datalink(h), layers, p);
      const auto r = packetAnalyzer::PacketInfo(p);
      got += r.packet5Tuple + " " + r.reverseTuple + "\n";
      const std::vector<std::string> msgs = Messages(log);
      // Messages returns all lines since the capture opened; logged marks how many are already in
      // got, so new ones land right after the packet that caused them.
      for (; logged < msgs.size(); ++logged) got += "log " + msgs[logged] + "\n";
    }
    pcap_close(h);
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
