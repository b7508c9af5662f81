// The flows table: crafted conversations run through the padding tool, each row checked
// against a count made here from the packets themselves; both direction modes; the CSV form.
#include "padCapture/flowsTable.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "padCapture/padCapture.h"
#include "support/craft.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using craft::operator+;

// The bits stand as in the flags byte of a TCP header, so a packet's flags are their OR. The
// first_flags column is compared with that value in decimal: kSyn gives 2, kPsh | kAck gives 24.
constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
const std::string kA = "10.1.0.5";  // the host that sends the conversation's first packet
const std::string kB = "10.1.0.9";

// One packet of a conversation between A (port 40001) and B (port 443 or 53).
struct Pkt {
  bool fromA;
  uint8_t flags;   // TCP flags (ignored for UDP)
  size_t payload;  // bytes after the transport header
  // A cut shortens the stored frame but not the wire length in its record, as a capture with a
  // short snapshot length does.
  size_t cut = 0;  // captured bytes when the snapshot length cut the frame (0: whole)
};

// These answers are written by hand because they depend on how flags are judged; the packet, byte
// and payload counts are worked out in the test. A SYN+ACK counts under synack and not under syn,
// and fwdRst and bwdRst split rst by the side that sent it.
struct Expected {
  int64_t syn, synack, rst, fin, fwdRst, bwdRst, firstFlags, handshake;
  bool clientIsA;
};

struct Case {
  const char* name;
  bool udp;
  bool vlan;
  std::vector<Pkt> packets;
  Expected want;
};

// The IP length is given before the payload is appended, so it has to include it: 8 + n for UDP
// and 20 + n for TCP without options. The row that cuts a frame depends on this, since the payload
// size can then be read from the headers alone.
craft::Bytes Frame(const Case& c, const Pkt& p) {
  craft::Ip4Opts ip;
  ip.src = p.fromA ? kA : kB;
  ip.dst = p.fromA ? kB : kA;
  const uint16_t a = 40001, b = c.udp ? 53 : 443;
  const uint16_t sport = p.fromA ? a : b, dport = p.fromA ? b : a;
  craft::Bytes l3;
  if (c.udp) {
    l3 = craft::Ip4(17, 8 + p.payload, ip) + craft::Udp(sport, dport, p.payload);
  } else {
    craft::Bytes tcp = craft::Tcp(sport, dport);
    // Byte 13 of a TCP header holds the flags; writing it here replaces whatever the helper put
    // there.
    tcp[13] = p.flags;
    l3 = craft::Ip4(6, 20 + p.payload, ip) + tcp;
  }
  l3 = l3 + craft::Fill(p.payload);
  // With a tag, the Ethernet type is 0x8100 and the IPv4 type 0x0800 moves into the tag, so a
  // reader has to look past the tag to find the IP header.
  return c.vlan ? craft::Eth(0x8100) + craft::Tag(7, 0x0800) + l3 : craft::Eth(0x0800) + l3;
}

using Row = std::map<std::string, std::string>;

// Rows are keyed by the names in the header line, so the tests don't depend on the order of the
// columns. Fields are split at bare commas with no regard for quotes, and an empty last field is
// dropped by getline; either would show as a field count that differs from the header's.
std::vector<Row> ReadTable(const std::string& path) {
  std::istringstream in(testsupport::ReadFile(path));
  std::vector<std::string> header;
  std::vector<Row> rows;
  std::string line;
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    std::string field;
    std::istringstream f(s);
    while (std::getline(f, field, ',')) out.push_back(field);
    return out;
  };
  std::getline(in, line);
  header = split(line);
  while (std::getline(in, line)) {
    const auto fields = split(line);
    // An ASSERT can't be used in a function that returns a value, so the test goes on after a
    // mismatch; the loop below therefore stops at the shorter of the two lists.
    EXPECT_EQ(fields.size(), header.size()) << line;
    Row r;
    for (size_t i = 0; i < header.size() && i < fields.size(); ++i) r[header[i]] = fields[i];
    rows.push_back(r);
  }
  return rows;
}

class FlowsTableRun : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::MakeTempDir(); }
  void TearDown() override { fs::remove_all(dir_); }

  // The table the tool writes for these packets, one per 1.000000001 s from t0.
  std::vector<Row> TableOf(const std::vector<testsupport::PcapRecord>& recs,
                           std::optional<std::array<uint8_t, 4>> local = std::nullopt) {
    testsupport::WritePcap(dir_ + "/in.pcap", recs, 1, true);
    padCapture::Options o;
    o.in = dir_ + "/in.pcap";
    o.out = dir_ + "/out.pcap";
    o.flowsPath = dir_ + "/flows.csv";
    // Without a local address a flow is keyed as its first packet was sent; with one, the local
    // side comes first in the key.
    o.localAddress = local;
    padCapture::Result r;
    const auto err = padCapture::Run(o, r);
    // The message is built only when the check fails, so *err is read only when there is an error.
    EXPECT_FALSE(err) << *err;
    return ReadTable(o.flowsPath);
  }
  std::string dir_;
};

constexpr int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

std::vector<testsupport::PcapRecord> Records(const Case& c) {
  std::vector<testsupport::PcapRecord> recs;
  int64_t i = 0;
  for (const Pkt& p : c.packets) {
    craft::Bytes frame = Frame(c, p);
    // The wire length has to be taken before the resize, or a cut frame would look like a whole
    // short one.
    const auto wire = static_cast<uint32_t>(frame.size());
    if (p.cut != 0) frame.resize(p.cut);
    // Packet i is stamped i seconds and i * 1000001 + 7 nanoseconds after kT0, so packet 2 has the
    // fraction 2000009. The uneven steps make a lost or rounded nanosecond visible.
    recs.push_back({kT0 + i, i * 1000001 + 7, frame, wire});
    ++i;
  }
  return recs;
}

TEST_F(FlowsTableRun, CountsOfCraftedConversations) {
  // The wanted values follow the order of Expected. In the mid-stream row B sends first, so B is
  // the forward side and the first flags are kPsh | kAck, yet the client is A because A sent the
  // SYN. In the row that is never acknowledged, a bare RST follows the SYN+ACK, so the handshake
  // stays 0.
  const Case cases[] = {
      {"handshake, data, closed",
       false,
       false,
       {{true, kSyn, 0},
        {false, kSyn | kAck, 0},
        {true, kAck, 0},
        {true, kPsh | kAck, 100},
        {false, kPsh | kAck, 1400},
        {true, kFin | kAck, 0},
        {false, kFin | kAck, 0},
        {true, kAck, 0}},
       {1, 1, 0, 2, 0, 0, kSyn, 1, true}},
      {"reset by the client",
       false,
       false,
       {{true, kSyn, 0}, {false, kSyn | kAck, 0}, {true, kAck, 0}, {true, kRst, 0}},
       {1, 1, 1, 0, 1, 0, kSyn, 1, true}},
      {"refused: reset by the server",
       false,
       false,
       {{true, kSyn, 0}, {false, kRst | kAck, 0}},
       {1, 0, 1, 0, 0, 1, kSyn, 0, true}},
      {"SYN+ACK never acknowledged",
       false,
       false,
       {{true, kSyn, 0}, {false, kSyn | kAck, 0}, {true, kRst, 0}},
       {1, 1, 1, 0, 1, 0, kSyn, 0, true}},
      {"unanswered SYN, sent three times",
       false,
       false,
       {{true, kSyn, 0}, {true, kSyn, 0}, {true, kSyn, 0}},
       {3, 0, 0, 0, 0, 0, kSyn, 0, true}},
      {"caught mid-stream: the SYN's sender is the client",
       false,
       false,
       {{false, kPsh | kAck, 30}, {true, kSyn, 0}, {false, kSyn | kAck, 0}, {true, kAck, 0}},
       {1, 1, 0, 0, 0, 0, kPsh | kAck, 1, true}},
      {"UDP one way",
       true,
       false,
       {{true, 0, 40}, {true, 0, 0}, {true, 0, 512}},
       {0, 0, 0, 0, 0, 0, 0, 0, true}},
      {"UDP answered",
       true,
       false,
       {{true, 0, 40}, {false, 0, 300}},
       {0, 0, 0, 0, 0, 0, 0, 0, true}},
      {"802.1Q: handshake and data",
       false,
       true,
       {{true, kSyn, 0}, {false, kSyn | kAck, 0}, {true, kAck, 0}, {false, kPsh | kAck, 900}},
       {1, 1, 0, 0, 0, 0, kSyn, 1, true}},
      {"cut by the snapshot length: payload from the headers",
       false,
       false,
       {{true, kSyn, 0}, {false, kSyn | kAck, 0}, {true, kAck, 0}, {false, kAck, 1400, 60}},
       {1, 1, 0, 0, 0, 0, kSyn, 1, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto recs = Records(c);
    const auto rows = TableOf(recs);
    // Both directions have to fall into one flow. A failure here ends the whole test, so the later
    // cases don't run.
    ASSERT_EQ(rows.size(), 1u);
    const Row& row = rows[0];

    // The count made here: the key is the first packet's tuple, forward its sender's.
    const bool firstFromA = c.packets[0].fromA;
    // Index 0 is the forward side, that of the first packet's sender, and index 1 the other.
    int64_t n[2] = {}, bytes[2] = {}, payload[2] = {};
    for (size_t i = 0; i < c.packets.size(); ++i) {
      const int side = c.packets[i].fromA == firstFromA ? 0 : 1;
      ++n[side];
      // Bytes are those captured, while payload is what was sent. For the cut frame that means 60
      // bytes but 1400 bytes of payload.
      bytes[side] += static_cast<int64_t>(recs[i].bytes.size());
      payload[side] += static_cast<int64_t>(c.packets[i].payload);
    }
    const std::string src = firstFromA ? kA : kB, dst = firstFromA ? kB : kA;
    const std::string portA = "40001", portB = c.udp ? "53" : "443";
    const std::string sport = firstFromA ? portA : portB, dport = firstFromA ? portB : portA;
    const std::string proto = c.udp ? "UDP" : "TCP";
    const std::string named = c.udp ? "53(domain)" : "443(https)";
    const std::string key = src + "--" + dst + "--" + proto + "--" +
                            (firstFromA ? "40001--" + named : named + "--40001");
    // at() throws on a missing column, where operator[] would not even compile on this const row.
    EXPECT_EQ(row.at("flow"), key);
    EXPECT_EQ(row.at("src_ip"), src);
    EXPECT_EQ(row.at("dst_ip"), dst);
    EXPECT_EQ(row.at("protocol"), proto);
    EXPECT_EQ(row.at("src_port"), sport);
    EXPECT_EQ(row.at("dst_port"), dport);
    EXPECT_EQ(row.at("client_ip"), c.want.clientIsA ? kA : kB);
    EXPECT_EQ(row.at("client_port"), c.want.clientIsA ? portA : portB);
    EXPECT_EQ(row.at("packets"), std::to_string(n[0] + n[1]));
    EXPECT_EQ(row.at("fwd_packets"), std::to_string(n[0]));
    EXPECT_EQ(row.at("bwd_packets"), std::to_string(n[1]));
    EXPECT_EQ(row.at("bytes"), std::to_string(bytes[0] + bytes[1]));
    EXPECT_EQ(row.at("fwd_bytes"), std::to_string(bytes[0]));
    EXPECT_EQ(row.at("bwd_bytes"), std::to_string(bytes[1]));
    EXPECT_EQ(row.at("payload_bytes"), std::to_string(payload[0] + payload[1]));
    EXPECT_EQ(row.at("fwd_payload_bytes"), std::to_string(payload[0]));
    EXPECT_EQ(row.at("bwd_payload_bytes"), std::to_string(payload[1]));
    EXPECT_EQ(row.at("syn"), std::to_string(c.want.syn));
    EXPECT_EQ(row.at("synack"), std::to_string(c.want.synack));
    EXPECT_EQ(row.at("rst"), std::to_string(c.want.rst));
    EXPECT_EQ(row.at("fin"), std::to_string(c.want.fin));
    EXPECT_EQ(row.at("fwd_rst"), std::to_string(c.want.fwdRst));
    EXPECT_EQ(row.at("bwd_rst"), std::to_string(c.want.bwdRst));
    EXPECT_EQ(row.at("first_flags"), std::to_string(c.want.firstFlags));
    EXPECT_EQ(row.at("handshake"), std::to_string(c.want.handshake));
    const int64_t last = static_cast<int64_t>(recs.size()) - 1;
    EXPECT_EQ(row.at("first_ns"), std::to_string(kT0 * 1000000000 + 7));
    // With eight packets last is 7, so the time is kT0 + 7 seconds and 7 * 1000001 + 7 = 7000014
    // nanoseconds. The product stays well inside int64_t.
    EXPECT_EQ(row.at("last_ns"), std::to_string((kT0 + last) * 1000000000 + last * 1000001 + 7));
  }
}

// Several flows in the order of their first packets, times with nanoseconds, and the
// local-address mode, which keys every flow with the local address first.
TEST_F(FlowsTableRun, OrderTimesAndLocalAddressMode) {
  std::vector<testsupport::PcapRecord> recs = {
      {kT0, 123456789, testsupport::EthIPv4Udp("10.0.0.2", "10.0.0.1", 5353, 9000, 4), 0},
      {kT0 + 1, 5, testsupport::EthIPv4Tcp("10.0.0.1", "10.0.0.3", 40000, 80), 0},
      {kT0 + 2, 0, testsupport::EthArp(), 0},
      {kT0 + 3, 999999999, testsupport::EthIPv4Udp("10.0.0.1", "10.0.0.2", 9000, 5353, 8), 0},
  };
  auto rows = TableOf(recs);
  // Four records give two rows: the ARP frame belongs to no flow, and the last packet answers the
  // first.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["flow"], "10.0.0.2--10.0.0.1--UDP--5353(mdns)--9000(cslistener)");
  EXPECT_EQ(rows[0]["fwd_packets"], "1");
  EXPECT_EQ(rows[0]["bwd_packets"], "1");
  EXPECT_EQ(rows[0]["first_time"], "2026-01-01T00:00:00.123456789Z");
  EXPECT_EQ(rows[0]["last_time"], "2026-01-01T00:00:03.999999999Z");
  EXPECT_EQ(rows[1]["flow"], "10.0.0.1--10.0.0.3--TCP--40000(safetynetp)--80(http)");

  // The same capture is keyed the other way round, so the forward and backward payloads change
  // places (8 and 4) while the client stays the first sender.
  rows = TableOf(recs, std::array<uint8_t, 4>{10, 0, 0, 1});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["flow"], "10.0.0.1--10.0.0.2--UDP--9000(cslistener)--5353(mdns)");
  EXPECT_EQ(rows[0]["fwd_packets"], "1");
  EXPECT_EQ(rows[0]["bwd_packets"], "1");
  EXPECT_EQ(rows[0]["client_ip"], "10.0.0.2");  // the sender of the first packet
  EXPECT_EQ(rows[0]["fwd_payload_bytes"], "8");
  EXPECT_EQ(rows[0]["bwd_payload_bytes"], "4");
}

TEST(FlowsTableText, IsoTimes) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1798734453123456789, "2026-12-31T16:27:33.123456789Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  // The time before 1970 has to round down, not toward zero: -1 ns is second -1 with 999999999 ns,
  // not second 0 with -1 ns.
  for (const Case& c : cases) {
    std::string out;
    flowsTable::AppendIsoTime(out, c.ns);
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(FlowsTableRun, WriteErrorNamesTheFile) {
  testsupport::WritePcap(dir_ + "/in.pcap",
                         {{kT0, 0, testsupport::EthIPv4Udp("10.0.0.2", "10.0.0.1", 1, 2), 0}});
  padCapture::Options o;
  o.in = dir_ + "/in.pcap";
  o.out = dir_ + "/out.pcap";
  // The directory "no" doesn't exist, so the table can't be created although the capture itself is
  // readable.
  o.flowsPath = dir_ + "/no/flows.csv";
  padCapture::Result r;
  const auto err = padCapture::Run(o, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "write " + dir_ + "/no/flows.csv: No such file or directory");
}

}  // namespace
