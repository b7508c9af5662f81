// Creation of a flow's record and its update by later packets, driven directly.
#include "pkg/packetAnalyzer/flowUpdate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/packetAnalyzer/testFlows.h"
#include "tests/support/recordValues.h"
#include "timepoint/timepoint.h"

namespace {

using packetAnalyzer::Direction;
using packetAnalyzer::FlowTable;
using packetAnalyzer::UpdateFlow;
using testflows::CreateFlow;
using testflows::ExpectRecord;
using timepoint::Timestamp;
using V = std::vector<int64_t>;

// A large base keeps expected times apart from offsets and from zero: flowPrevTime has to come out
// as kT0 + 5000, while flowDuration for the same packet is just 5000.
constexpr int64_t kT0 = 1700000000000000000;  // an instant in 2023, in nanoseconds

// The offset may be negative, which gives a packet stamped earlier than the one that created the
// flow.
Timestamp At(int64_t offsetNs) { return Timestamp{kT0 + offsetNs}; }

// Protocol 6 and port 443 are what the texts "TCP" and "443(https)" in WithTexts come from, so a
// change here has to be made there too. The key does not decide the direction in these tests; each
// call passes it explicitly.
const packetAnalyzer::FlowTuple kKey = testflows::Tuple("192.0.2.1", "198.51.100.7", 6, 40001, 443);

// The text slots every record of kKey holds.
testflows::Expectations WithTexts(testflows::Expectations e) {
  // The list is taken by value, so the texts go into this function's own copy, ahead of the
  // numeric slots the test names.
  e.insert(e.begin(), {{"srcIP", std::string("192.0.2.1")},
                       {"dstIP", std::string("198.51.100.7")},
                       {"protocol", std::string("TCP")},
                       {"srcPort", std::string("40001")},
                       {"dstPort", std::string("443(https)")}});
  return e;
}

// Pins the state before any update. The expected list has the overall packetSizeMin and
// packetSizeMax but no fwdPacketSizeMin or fwdPacketSizeMax: the per-direction extremes first
// appear with the second packet. Both per-direction previous times start at the creation time,
// although no backward packet has been seen.
TEST(FlowCreation, OnePacketForwardFlow) {
  FlowTable table;
  auto& flow = CreateFlow(table, kKey, Direction::Fwd, 60, At(0));
  EXPECT_EQ(table.Size(), 1u);
  // Compares addresses: the reference from CreateFlow must be the entry stored in the table, not a
  // copy, because the tests go on to update the record through it.
  EXPECT_EQ(table.Find(kKey), &flow);
  EXPECT_EQ(flow.key, kKey);
  ExpectRecord(flow.record, kKey,
               WithTexts({
                   {"flowLength", int64_t{1}},
                   {"fwdFlowLength", int64_t{1}},
                   {"packetSizeTotal", int64_t{60}},
                   {"packetSizeMean", 60.0},
                   {"packetSizeMin", int64_t{60}},
                   {"packetSizeMax", int64_t{60}},
                   {"fwdPacketSizeTotal", int64_t{60}},
                   {"fwdPacketSizeMean", 60.0},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0},
                   {"fwdFlowPrevTime", kT0},
                   {"bwdFlowPrevTime", kT0},
                   {"fwdPacketSizeArr", V{60}},
                   {"packetSizeArr", V{60}},
               }));
}

// Mirror of the forward case: the counter, total, mean and size list move to the bwd slots, while
// fwdFlowPrevTime is still set to kT0 without a forward packet.
TEST(FlowCreation, BackwardPacketFillsTheBackwardSlots) {
  FlowTable table;
  auto& flow = CreateFlow(table, kKey, Direction::Bwd, 1514, At(0));
  ExpectRecord(flow.record, kKey,
               WithTexts({
                   {"flowLength", int64_t{1}},
                   {"bwdFlowLength", int64_t{1}},
                   {"packetSizeTotal", int64_t{1514}},
                   {"packetSizeMean", 1514.0},
                   {"packetSizeMin", int64_t{1514}},
                   {"packetSizeMax", int64_t{1514}},
                   {"bwdPacketSizeTotal", int64_t{1514}},
                   {"bwdPacketSizeMean", 1514.0},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0},
                   {"fwdFlowPrevTime", kT0},
                   {"bwdFlowPrevTime", kT0},
                   {"bwdPacketSizeArr", V{1514}},
                   {"packetSizeArr", V{1514}},
               }));
}

TEST(FlowCreation, TunnelKeyKeepsItsFirstFiveFields) {
  // A--B--UDP--tp--tq--up--uq: the inner TCP ports are fields 3 and 4.
  auto key = testflows::Tuple("10.0.0.1", "10.0.0.2", 17, 40001, 80);
  // The outer protocol is UDP (17) but the first port pair belongs to the inner TCP header, so
  // both fields are replaced with TCP ones. The second pair holds the outer UDP ports, which is
  // why 4789 is shown as vxlan.
  key.ports[0] = packetAnalyzer::TcpPortField(40001);
  key.ports[1] = packetAnalyzer::TcpPortField(80);
  key.ports[2] = packetAnalyzer::UdpPortField(50000);
  key.ports[3] = packetAnalyzer::UdpPortField(4789);
  // With two port pairs in use the key's text has seven fields instead of five.
  key.partCount = 2;
  // Asserted rather than expected: if the key were built wrongly, the checks on its first five
  // fields below would say nothing about tunnels.
  ASSERT_EQ(packetAnalyzer::TupleText(key),
            "10.0.0.1--10.0.0.2--UDP--40001--80(http)--50000--4789(vxlan)");
  FlowTable table;
  CreateFlow(table, key, Direction::Fwd, 100, At(0));
  // Reads the key back from the table, so the texts come from what was stored and not from the
  // local variable.
  const auto texts = testflows::KeyTexts(table.Flows().front().key);
  EXPECT_EQ(texts[0], "10.0.0.1");
  EXPECT_EQ(texts[1], "10.0.0.2");
  EXPECT_EQ(texts[2], "UDP");
  EXPECT_EQ(texts[3], "40001");
  EXPECT_EQ(texts[4], "80(http)");
}

// One packet each way gives two sizes but no gap, since a gap needs two packets of the same
// direction; the list therefore has no IAT slots. The sizes 100 and 200 have mean 150 and
// deviations of -50 and 50, so the standard deviation, divided by the count and not by count - 1,
// is 50.
TEST(FlowUpdate, ForwardThenBackward) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 100, At(0)).record;
  UpdateFlow(r, Direction::Bwd, 200, At(5000));
  ExpectRecord(r, kKey,
               WithTexts({
                   {"flowDuration", int64_t{5000}},
                   {"flowLength", int64_t{2}},
                   {"fwdFlowLength", int64_t{1}},
                   {"bwdFlowLength", int64_t{1}},
                   {"packetSizeTotal", int64_t{300}},
                   {"packetSizeMean", 150.0},
                   {"packetSizeStd", 50.0},
                   {"packetSizeMin", int64_t{100}},
                   {"packetSizeMax", int64_t{200}},
                   {"fwdPacketSizeTotal", int64_t{100}},
                   {"bwdPacketSizeTotal", int64_t{200}},
                   {"fwdPacketSizeMean", 100.0},
                   {"bwdPacketSizeMean", 200.0},
                   {"fwdPacketSizeMin", int64_t{100}},
                   {"bwdPacketSizeMin", int64_t{200}},
                   {"fwdPacketSizeMax", int64_t{100}},
                   {"bwdPacketSizeMax", int64_t{200}},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0 + 5000},
                   {"fwdFlowPrevTime", kT0},
                   {"bwdFlowPrevTime", kT0 + 5000},
                   {"fwdPacketSizeArr", V{100}},
                   {"bwdPacketSizeArr", V{200}},
                   {"packetSizeArr", V{100, 200}},
               }));
}

// Shows the two precisions of gap statistics. The single gap of 1500700 ns stays exact in total,
// min, max and fwdIATArr, but the mean is cut to whole microseconds: 1500.7 us becomes 1500 us,
// stored as 1500000 ns. Sizes 60 and 1514 have mean 787 and lie 727 on either side of it.
TEST(FlowUpdate, TwoForwardPacketsOneAndAHalfMillisecondsApart) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 60, At(0)).record;
  UpdateFlow(r, Direction::Fwd, 1514, At(1500700));
  ExpectRecord(r, kKey,
               WithTexts({
                   {"flowDuration", int64_t{1500700}},
                   {"flowLength", int64_t{2}},
                   {"fwdFlowLength", int64_t{2}},
                   {"packetSizeTotal", int64_t{1574}},
                   {"packetSizeMean", 787.0},
                   {"packetSizeStd", 727.0},
                   {"packetSizeMin", int64_t{60}},
                   {"packetSizeMax", int64_t{1514}},
                   {"fwdPacketSizeTotal", int64_t{1574}},
                   {"fwdPacketSizeMean", 787.0},
                   {"fwdPacketSizeStd", 727.0},
                   {"fwdPacketSizeMin", int64_t{60}},
                   {"fwdPacketSizeMax", int64_t{1514}},
                   {"IATTotal", int64_t{1500700}},
                   {"IATMean", int64_t{1500000}},
                   {"IATMin", int64_t{1500700}},
                   {"IATMax", int64_t{1500700}},
                   // IATStd stays 0: the combined list has one entry.
                   {"fwdIATTotal", int64_t{1500700}},
                   {"fwdIATMean", int64_t{1500000}},
                   {"fwdIATMin", int64_t{1500700}},
                   {"fwdIATMax", int64_t{1500700}},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0 + 1500700},
                   {"fwdFlowPrevTime", kT0 + 1500700},
                   {"bwdFlowPrevTime", kT0},
                   {"fwdPacketSizeArr", V{60, 1514}},
                   {"fwdIATArr", V{1500700}},
                   {"packetSizeArr", V{60, 1514}},
               }));
}

TEST(FlowUpdate, OverallGapsComeFromBothDirectionsNotFromTheFlowGaps) {
  // fwd at 0 and 3 us, bwd at 1 and 7 us: forward gap 3 us, backward gap 6 us.
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 10, At(0)).record;
  UpdateFlow(r, Direction::Bwd, 20, At(1000));
  UpdateFlow(r, Direction::Fwd, 30, At(3000));
  UpdateFlow(r, Direction::Bwd, 40, At(7000));
  // Last time minus first. The gap total below is larger, 3000 + 6000 = 9000, because the forward
  // and backward gaps overlap in time; it must not be taken for the duration.
  EXPECT_EQ(r.Duration(slots::Key("flowDuration")), 7000);
  EXPECT_EQ(r.Duration(slots::Key("IATTotal")), 9000);
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("IATMean")), 4000);  // 9 us / 2, truncated
  // The gaps of 3 and 6 us are measured against the truncated mean of 4 us: (1 + 4) / 2 = 2.5,
  // whose root of about 1.58 us is cut to 1 us.
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("IATStd")),
            1000);  // deviations -1, 2 us: sqrt(2.5)
  // The smallest gap is the forward one and the largest the backward one, so min and max must look
  // at both directions.
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("IATMin")), 3000);
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("IATMax")), 6000);
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("bwdIATMean")), 6000);
  EXPECT_TRUE(r.List(slots::Key("IATArr")).empty());  // read by nothing, not stored
  // The combined size list keeps arrival order with the directions interleaved, not forward sizes
  // followed by backward ones.
  auto sizes = r.List(slots::Key("packetSizeArr"));
  EXPECT_EQ(V(sizes.begin(), sizes.end()), (V{10, 20, 30, 40}));
  EXPECT_EQ(r.Integer(slots::Key("packetSizeTotal")), 100);
  // Backward sizes 20 and 40 have mean 30, so both deviate by 10.
  EXPECT_EQ(testsupport::SlotReal(r, slots::Key("bwdPacketSizeStd")), 10.0);
}

TEST(FlowUpdate, NegativeGapsAreKeptAsTheyAre) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 100, At(0)).record;
  // The earlier time is neither rejected nor clamped: it becomes the new previous time, and the
  // duration and the gap both turn out as -500.
  UpdateFlow(r, Direction::Fwd, 100, At(-500));  // captured before the first packet
  EXPECT_EQ(r.Duration(slots::Key("flowDuration")), -500);
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("fwdIATMin")), -500);
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("fwdIATMean")), 0);  // -0.5 us truncates to 0
  // The gap runs from the previous packet at -500, not from the first one at 0, so it is 3000. The
  // total is then -500 + 3000 = 2500, again equal to the duration as all packets go forward.
  UpdateFlow(r, Direction::Fwd, 100, At(2500));
  // Times are cut to microseconds towards zero before the division: the total of 2.5 us counts as
  // 2, and the gap of -0.5 us counts as 0, which is why its deviation from the mean of 1 us is -1.
  // Rounding down instead would change both figures.
  ExpectRecord(r, kKey,
               WithTexts({
                   {"flowDuration", int64_t{2500}},    {"flowLength", int64_t{3}},
                   {"fwdFlowLength", int64_t{3}},      {"packetSizeTotal", int64_t{300}},
                   {"packetSizeMean", 100.0},          {"packetSizeMin", int64_t{100}},
                   {"packetSizeMax", int64_t{100}},    {"fwdPacketSizeTotal", int64_t{300}},
                   {"fwdPacketSizeMean", 100.0},       {"fwdPacketSizeMin", int64_t{100}},
                   {"fwdPacketSizeMax", int64_t{100}}, {"IATTotal", int64_t{2500}},
                   {"IATMean", int64_t{1000}},  // 2 us / 2
                   {"IATStd", int64_t{1000}},   // deviations -1 us (not -2) and 2 us: sqrt(2.5)
                   {"IATMin", int64_t{-500}},          {"IATMax", int64_t{3000}},
                   {"fwdIATTotal", int64_t{2500}},     {"fwdIATMean", int64_t{1000}},
                   {"fwdIATStd", int64_t{1000}},       {"fwdIATMin", int64_t{-500}},
                   {"fwdIATMax", int64_t{3000}},       {"flowStartTime", kT0},
                   {"flowPrevTime", kT0 + 2500},       {"fwdFlowPrevTime", kT0 + 2500},
                   {"bwdFlowPrevTime", kT0},           {"fwdPacketSizeArr", V{100, 100, 100}},
                   {"fwdIATArr", V{-500, 3000}},       {"packetSizeArr", V{100, 100, 100}},
               }));
}

// Creation counts as the first packet, so the limit is reached after 82 updates. The last counted
// packet must still take full effect, and later ones must leave no trace.
TEST(FlowUpdate, StopsAfter83CountedPackets) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 40, At(0)).record;
  // 81 updates after the creating packet make 82. Every third one is backward, so the lists of
  // both directions fill up before the limit is tested.
  for (int i = 1; i < 82; ++i) {
    UpdateFlow(r, i % 3 == 0 ? Direction::Bwd : Direction::Fwd, 40 + i, At(i * 1000));
  }
  EXPECT_EQ(r.Integer(slots::Key("flowLength")), 82);
  UpdateFlow(r, Direction::Bwd, 1500, At(82 * 1000));  // the 83rd
  EXPECT_EQ(r.Integer(slots::Key("flowLength")), 83);
  EXPECT_EQ(r.List(slots::Key("packetSizeArr")).size(), 83u);
  // 1500 is well above the earlier sizes, which end at 40 + 81 = 121, so this fails if the 83rd
  // packet were counted without its size.
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("packetSizeMax")), 1500);
  EXPECT_EQ(r.Timestamp(slots::Key("flowPrevTime")).ns, kT0 + 82000);

  // Dumped at the limit and compared after three more updates, one per Direction value. Their size
  // of 9000 and later times would show up in the maximum, the totals or flowPrevTime if anything
  // were still written.
  const std::string full = testflows::Dump(r);
  UpdateFlow(r, Direction::Fwd, 9000, At(83 * 1000));  // the 84th
  UpdateFlow(r, Direction::Bwd, 9000, At(84 * 1000));
  UpdateFlow(r, Direction::None, 9000, At(85 * 1000));
  EXPECT_EQ(testflows::Dump(r), full);
}

TEST(FlowUpdate, MinPacketsMarkFromThe15thPacket) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 60, At(0)).record;
  // 13 updates on top of the creating packet give 14, the last length at which the mark is still
  // false.
  for (int i = 1; i < 14; ++i) UpdateFlow(r, Direction::Fwd, 60, At(i));
  EXPECT_EQ(r.Integer(slots::Key("flowLength")), 14);
  EXPECT_FALSE(r.Boolean(slots::Key("minPacketsBool")));
  UpdateFlow(r, Direction::None, 60, At(14));  // an update without direction counts too
  EXPECT_EQ(r.Integer(slots::Key("flowLength")), 15);
  EXPECT_TRUE(r.Boolean(slots::Key("minPacketsBool")));
  // The mark has to stay set once the length has passed 15, not just hold at exactly 15.
  UpdateFlow(r, Direction::Fwd, 60, At(15));
  EXPECT_TRUE(r.Boolean(slots::Key("minPacketsBool")));
}

TEST(FlowUpdate, FlowCreatedByABackwardPacket) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Bwd, 200, At(0)).record;
  EXPECT_EQ(r.Integer(slots::Key("fwdFlowLength")), 0);
  // Holds the creation time although no forward packet has come, so this slot alone cannot tell
  // whether there is an earlier forward packet to measure a gap from.
  EXPECT_EQ(r.Timestamp(slots::Key("fwdFlowPrevTime")).ns, kT0);

  // Subtracting fwdFlowPrevTime here would give a false gap of 4000 from the backward packet. The
  // time must be moved on without adding a gap.
  UpdateFlow(r, Direction::Fwd, 100, At(4000));  // first forward packet: no forward gap
  EXPECT_EQ(r.Integer(slots::Key("fwdFlowLength")), 1);
  EXPECT_EQ(r.Timestamp(slots::Key("fwdFlowPrevTime")).ns, kT0 + 4000);
  EXPECT_TRUE(r.List(slots::Key("fwdIATArr")).empty());
  EXPECT_EQ(r.Duration(slots::Key("fwdIATTotal")), 0);
  // The minimum comes from the first forward size; starting from an empty slot's 0 would leave it
  // at 0 for good.
  EXPECT_EQ(testsupport::SlotInteger(r, slots::Key("fwdPacketSizeMin")), 100);

  // The gap is 10000 - 4000 = 6000. The sizes 200, 100 and 300 have mean 200, and their spread is
  // the root of (0 + 10000 + 10000) / 3, about 81.65; the forward sizes 100 and 300 alone give
  // 100.
  UpdateFlow(r, Direction::Fwd, 300, At(10000));  // second: the gap between the two
  ExpectRecord(r, kKey,
               WithTexts({
                   {"flowDuration", int64_t{10000}},
                   {"flowLength", int64_t{3}},
                   {"fwdFlowLength", int64_t{2}},
                   {"bwdFlowLength", int64_t{1}},
                   {"packetSizeTotal", int64_t{600}},
                   {"packetSizeMean", 200.0},
                   {"packetSizeStd", 81.64965809277261},
                   {"packetSizeMin", int64_t{100}},
                   {"packetSizeMax", int64_t{300}},
                   {"fwdPacketSizeTotal", int64_t{400}},
                   {"bwdPacketSizeTotal", int64_t{200}},
                   {"fwdPacketSizeMean", 200.0},
                   {"bwdPacketSizeMean", 200.0},
                   {"fwdPacketSizeStd", 100.0},
                   {"fwdPacketSizeMin", int64_t{100}},
                   {"bwdPacketSizeMin", int64_t{200}},
                   {"fwdPacketSizeMax", int64_t{300}},
                   {"bwdPacketSizeMax", int64_t{200}},
                   {"IATTotal", int64_t{6000}},
                   {"IATMean", int64_t{6000}},
                   {"IATMin", int64_t{6000}},
                   {"IATMax", int64_t{6000}},
                   {"fwdIATTotal", int64_t{6000}},
                   {"fwdIATMean", int64_t{6000}},
                   {"fwdIATMin", int64_t{6000}},
                   {"fwdIATMax", int64_t{6000}},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0 + 10000},
                   {"fwdFlowPrevTime", kT0 + 10000},
                   {"bwdFlowPrevTime", kT0},
                   {"fwdPacketSizeArr", V{100, 300}},
                   {"bwdPacketSizeArr", V{200}},
                   {"fwdIATArr", V{6000}},
                   {"packetSizeArr", V{200, 100, 300}},
               }));
}

// An update without direction advances flowLength, flowDuration and flowPrevTime, but its size and
// time reach no list, total or per-direction slot. So flowLength may exceed the number of stored
// sizes and must not be used as the divisor of a mean.
TEST(FlowUpdate, WithoutDirection) {
  FlowTable table;
  auto& r = CreateFlow(table, kKey, Direction::Fwd, 60, At(0)).record;
  // The first update sets the per-direction extremes from the lists, even without direction.
  UpdateFlow(r, Direction::None, 999, At(1000));
  // The size 999 appears nowhere: the mean is 60 / 1 from the one stored size, not 60 / 2 from
  // flowLength.
  ExpectRecord(r, kKey,
               WithTexts({
                   {"flowDuration", int64_t{1000}},
                   {"flowLength", int64_t{2}},
                   {"fwdFlowLength", int64_t{1}},
                   {"packetSizeTotal", int64_t{60}},
                   {"packetSizeMean", 60.0},
                   {"packetSizeMin", int64_t{60}},
                   {"packetSizeMax", int64_t{60}},
                   {"fwdPacketSizeTotal", int64_t{60}},
                   {"fwdPacketSizeMean", 60.0},
                   {"fwdPacketSizeMin", int64_t{60}},
                   {"fwdPacketSizeMax", int64_t{60}},
                   {"flowStartTime", kT0},
                   {"flowPrevTime", kT0 + 1000},
                   {"fwdFlowPrevTime", kT0},
                   {"bwdFlowPrevTime", kT0},
                   {"fwdPacketSizeArr", V{60}},
                   {"packetSizeArr", V{60}},
               }));

  // The forward gap is taken from the forward packet at 0, giving 3000; the update without
  // direction at 1000 does not shorten it to 2000.
  UpdateFlow(r, Direction::Fwd, 70, At(3000));
  UpdateFlow(r, Direction::None, 999, At(8000));
  EXPECT_EQ(r.Integer(slots::Key("flowLength")), 4);
  EXPECT_EQ(r.Integer(slots::Key("fwdFlowLength")), 2);
  EXPECT_EQ(r.Duration(slots::Key("flowDuration")), 8000);
  EXPECT_EQ(r.Timestamp(slots::Key("flowPrevTime")).ns, kT0 + 8000);
  // Stays at the last forward packet while flowPrevTime has moved on to 8000.
  EXPECT_EQ(r.Timestamp(slots::Key("fwdFlowPrevTime")).ns, kT0 + 3000);
  // 60 + 70; neither of the two 999 sizes is included.
  EXPECT_EQ(r.Integer(slots::Key("packetSizeTotal")), 130);
  EXPECT_EQ(r.Integer(slots::Key("fwdPacketSizeTotal")), 130);
  auto fwdIat = r.List(slots::Key("fwdIATArr"));
  EXPECT_EQ(V(fwdIat.begin(), fwdIat.end()), (V{3000}));
  // Two sizes are stored for a flow of length 4, one for each update that had a direction plus the
  // creating packet.
  EXPECT_EQ(r.List(slots::Key("packetSizeArr")).size(), 2u);
}

}  // namespace
