// The analyser's per-packet step: counting, the choice of flow key and direction in both
// modes, and which packets create or update a flow.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/common/common.h"
#include "pkg/packetAnalyzer/checkpoint.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"
#include "support/support.h"
#include "tests/packetAnalyzer/testFlows.h"
#include "tests/support/recordValues.h"
#include "tests/support/tupleText.h"
#include "timepoint/timepoint.h"

namespace {

using packetAnalyzer::Analyzer;
using packetAnalyzer::FlowTuple;
using packetAnalyzer::Summary;
using slots::Key;

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr char kBothKeysLine[] =
    "We shouldn't have keys for flow-five-tuple and reverse-five-tuple. Error in code.";

Summary Retained(const FlowTuple& t, int64_t size, int64_t ns) {
  Summary s;
  s.tuple = t;
  s.retained = true;
  s.packetSize = size;
  s.packetTime = timepoint::Timestamp{1700000000000000000 + ns};
  return s;
}

// How often needle occurs in the log written so far.
int Count(const testsupport::LogCapture& log, const std::string& needle) {
  const std::string t = log.Text();
  int n = 0;
  for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) ++n;
  return n;
}

const common::FlowRecord& RecordOf(Analyzer& a, const FlowTuple& key) {
  auto* flow = a.flowTable.Find(key);
  EXPECT_NE(flow, nullptr) << packetAnalyzer::TupleText(key);
  static common::FlowRecord empty;
  return flow ? flow->record : empty;
}

int64_t Fwd(const common::FlowRecord& r) { return r.Integer(Key("fwdFlowLength")); }
int64_t Bwd(const common::FlowRecord& r) { return r.Integer(Key("bwdFlowLength")); }
int64_t Len(const common::FlowRecord& r) { return r.Integer(Key("flowLength")); }

const FlowTuple kOut = testflows::Tuple("192.0.2.1", "198.51.100.7", kTCP, 40001, 443);
const FlowTuple kBack = testflows::Tuple("198.51.100.7", "192.0.2.1", kTCP, 443, 40001);

TEST(DefaultMode, FirstPacketIsForwardAndItsReverseBackward) {
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "", false, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 0));
  packetAnalyzer::AnalysePacket(a, Retained(kBack, 1514, 10));
  packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 20));
  ASSERT_EQ(a.flowTable.Size(), 1u);
  EXPECT_EQ(a.flowTable.Flows().front().key, kOut);
  const auto& r = RecordOf(a, kOut);
  EXPECT_EQ(Len(r), 3);
  EXPECT_EQ(Fwd(r), 2);
  EXPECT_EQ(Bwd(r), 1);
  EXPECT_EQ(testflows::KeyTexts(a.flowTable.Flows().front().key)[0], "192.0.2.1");
  EXPECT_EQ(r.Integer(Key("bwdPacketSizeTotal")), 1514);
  EXPECT_EQ(a.numPackets, 3);
}

TEST(DefaultMode, FlowIsStoredUnderItsFirstPacketsTuple) {
  // The reply comes first: forward is then the direction of the reply.
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "", false, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(kBack, 100, 0));
  packetAnalyzer::AnalysePacket(a, Retained(kOut, 200, 10));
  ASSERT_EQ(a.flowTable.Size(), 1u);
  const auto& r = RecordOf(a, kBack);
  EXPECT_EQ(testflows::KeyTexts(a.flowTable.Flows().front().key)[0], "198.51.100.7");
  EXPECT_EQ(r.Integer(Key("fwdPacketSizeTotal")), 100);
  EXPECT_EQ(r.Integer(Key("bwdPacketSizeTotal")), 200);
}

TEST(DefaultMode, TupleEqualToItsReverseUpdatesWithoutDirectionFromTheSecondPacket) {
  const FlowTuple self = testflows::Tuple("192.0.2.1", "192.0.2.1", kUDP, 5353, 5353);
  ASSERT_EQ(packetAnalyzer::Reverse(self), self);
  testsupport::LogCapture log;
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "", false, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(self, 80, 0));
  EXPECT_EQ(Count(log, kBothKeysLine), 0);
  packetAnalyzer::AnalysePacket(a, Retained(self, 90, 1000));
  packetAnalyzer::AnalysePacket(a, Retained(self, 95, 3000));
  EXPECT_EQ(Count(log, kBothKeysLine), 2);
  EXPECT_NE(log.Text().find("level=info msg=\"We shouldn't have keys for flow-five-tuple and "
                            "reverse-five-tuple. Error in code.\"\n"),
            std::string::npos)
      << log.Text();
  ASSERT_EQ(a.flowTable.Size(), 1u);
  const auto& r = RecordOf(a, self);
  EXPECT_EQ(Len(r), 3);
  EXPECT_EQ(Fwd(r), 1);
  EXPECT_EQ(Bwd(r), 0);
  EXPECT_EQ(r.Integer(Key("packetSizeTotal")), 80);
  EXPECT_EQ(r.Duration(Key("flowDuration")), 3000);
}

TEST(DefaultMode, TunnelTupleAndItsReverseBothPresent) {
  // A--B--UDP--tp--tq--up--uq creates its flow; its reverse B--A--UDP--tq--tp (five fields)
  // is a different key, which a plain UDP packet creates next. A third tunnelled packet
  // then finds both keys.
  FlowTuple tunnel = testflows::Tuple("10.0.0.1", "10.0.0.2", kUDP, 40001, 40002);
  tunnel.ports[2] = {50000, 0};
  tunnel.ports[3] = {50001, 0};
  tunnel.partCount = 2;
  const FlowTuple plain = testflows::Tuple("10.0.0.2", "10.0.0.1", kUDP, 40002, 40001);
  ASSERT_EQ(packetAnalyzer::Reverse(tunnel), plain);

  testsupport::LogCapture log;
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "", false, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(tunnel, 100, 0));
  packetAnalyzer::AnalysePacket(a, Retained(plain, 200, 10));
  EXPECT_EQ(a.flowTable.Size(), 2u);
  EXPECT_EQ(Count(log, kBothKeysLine), 0);
  packetAnalyzer::AnalysePacket(a, Retained(tunnel, 300, 20));
  EXPECT_EQ(Count(log, kBothKeysLine), 1);
  const auto& t = RecordOf(a, tunnel);
  EXPECT_EQ(Len(t), 2);
  EXPECT_EQ(Fwd(t), 1);
  EXPECT_EQ(Len(RecordOf(a, plain)), 1);
}

TEST(DefaultMode, NotRetainedPacketsOnlyCount) {
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "", false, "foo");
  Summary skipped = Retained(kOut, 60, 0);
  skipped.retained = false;
  packetAnalyzer::AnalysePacket(a, skipped);
  packetAnalyzer::AnalysePacket(a, Summary{});
  EXPECT_EQ(a.numPackets, 2);
  EXPECT_EQ(a.flowTable.Size(), 0u);
  packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 0));
  EXPECT_EQ(a.numPackets, 3);
  EXPECT_EQ(a.flowTable.Size(), 1u);
}

TEST(LocalMode, FlowStartedByARemoteHostIsStoredWithTheLocalAddressFirst) {
  // 192.0.2.1 is local: the remote's packet is backward, under its reverse tuple.
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "192.0.2.1", true, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(kBack, 1514, 0));
  ASSERT_EQ(a.flowTable.Size(), 1u);
  EXPECT_EQ(a.flowTable.Flows().front().key, kOut);
  const auto& r = RecordOf(a, kOut);
  EXPECT_EQ(Fwd(r), 0);
  EXPECT_EQ(Bwd(r), 1);
  const auto texts = testflows::KeyTexts(a.flowTable.Flows().front().key);
  EXPECT_EQ(texts[0], "192.0.2.1");
  EXPECT_EQ(texts[3], "40001");
  EXPECT_EQ(texts[4], "443(https)");

  packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 1000));  // the local reply
  packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 3000));
  ASSERT_EQ(a.flowTable.Size(), 1u);
  EXPECT_EQ(Fwd(r), 2);
  EXPECT_EQ(Bwd(r), 1);
  EXPECT_EQ(r.Duration(Key("fwdIATTotal")), 2000);
}

TEST(LocalMode, OnlyTheExactAddressTextMatches) {
  // Each localIP text against packets from 192.0.2.1 and replies to it: a text that is not
  // the canonical form of the address never matches, so every packet is backward and each
  // direction is a flow of its own.
  struct Row {
    std::string localIP;
    bool matches;
  };
  const std::vector<Row> rows = {
      {"192.0.2.1", true},   {"192.000.2.1", false},  {"192.0.2.01", false},  {"192.0.2.1 ", false},
      {" 192.0.2.1", false}, {"192.0.2", false},      {"192.0.2.1.0", false}, {"", false},
      {"192.0.2.10", false}, {"198.51.100.8", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("localIP '" + row.localIP + "'");
    Analyzer a;
    packetAnalyzer::Configure(a, 42, row.localIP, true, "foo");
    packetAnalyzer::AnalysePacket(a, Retained(kOut, 60, 0));
    packetAnalyzer::AnalysePacket(a, Retained(kBack, 70, 10));
    if (row.matches) {
      ASSERT_EQ(a.flowTable.Size(), 1u);
      const auto& r = RecordOf(a, kOut);
      EXPECT_EQ(Fwd(r), 1);
      EXPECT_EQ(Bwd(r), 1);
    } else {
      // Each packet is stored under its reverse, as a backward-only flow.
      ASSERT_EQ(a.flowTable.Size(), 2u);
      EXPECT_EQ(Bwd(RecordOf(a, kBack)), 1);
      EXPECT_EQ(Fwd(RecordOf(a, kBack)), 0);
      EXPECT_EQ(RecordOf(a, kBack).Integer(Key("bwdPacketSizeTotal")), 60);
      EXPECT_EQ(Bwd(RecordOf(a, kOut)), 1);
      EXPECT_EQ(RecordOf(a, kOut).Integer(Key("bwdPacketSizeTotal")), 70);
    }
  }
}

TEST(LocalMode, SelfAddressedPacketsAreForwardWithoutTheBothKeysLine) {
  const FlowTuple self = testflows::Tuple("192.0.2.1", "192.0.2.1", kUDP, 5353, 5353);
  testsupport::LogCapture log;
  Analyzer a;
  packetAnalyzer::Configure(a, 42, "192.0.2.1", true, "foo");
  packetAnalyzer::AnalysePacket(a, Retained(self, 80, 0));
  packetAnalyzer::AnalysePacket(a, Retained(self, 90, 10));
  EXPECT_EQ(Count(log, kBothKeysLine), 0);
  EXPECT_EQ(Fwd(RecordOf(a, self)), 2);
}

// Runs the body in a fresh temporary working directory that holds flowOutput/.
class InTempDir {
 public:
  InTempDir() {
    char path[] = "/tmp/analyser-cwd-XXXXXX";
    dir_ = mkdtemp(path);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    std::filesystem::create_directory("flowOutput");
  }
  ~InTempDir() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
  std::filesystem::path old_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Checkpoint, ReportsAndSavesTheStatisticsOfEveryPacketSoFar) {
  // The same packets into two analysers; one reads the statistics of the packet's flow after
  // every packet, the other leaves that to the checkpoints. Their statistics files
  // must be the same at both checkpoints: flows updated since the first checkpoint, a saved
  // flow that no longer qualifies (a packet from before its start), a flow too short to be
  // read. The second file is also checked against the first flows' own values.
  const FlowTuple kLate = testflows::Tuple("192.0.2.1", "198.51.100.7", kTCP, 40002, 443);
  const FlowTuple kShort = testflows::Tuple("192.0.2.1", "198.51.100.7", kUDP, 5000, 53);
  testsupport::LogCapture log;
  InTempDir cwd;
  Analyzer lazy, eager;
  for (Analyzer* a : {&lazy, &eager}) {
    packetAnalyzer::Configure(*a, 0, "", false, a == &lazy ? "lazy" : "eager");
    for (int k = 0; k < 39; ++k) {
      a->model.wt.push_back(0.001 * (k % 7) - 0.003);
      a->model.meanScale.push_back(10.0 * k);
      a->model.stdScale.push_back(1.0 + k);
    }
  }
  auto feed = [&](const FlowTuple& t, int64_t size, int64_t ns) {
    for (Analyzer* a : {&lazy, &eager}) {
      packetAnalyzer::AnalysePacket(*a, Retained(t, size, ns));
      if (a != &eager) continue;
      const FlowTuple r = packetAnalyzer::Reverse(t);
      for (const FlowTuple* k : {&t, &r}) {
        if (auto* f = a->flowTable.Find(*k)) (void)common::StatisticsOf(f->record);
      }
    }
  };
  for (int i = 0; i < 20; ++i) {
    feed(i % 3 == 2 ? kBack : kOut, 60 + 37 * i, 1000 + i * 123457);
    feed(i % 4 == 1 ? packetAnalyzer::Reverse(kLate) : kLate, 1500 - 11 * i, 2000 + i * 98765);
    if (i < 5) feed(kShort, 90 + i, 3000 + i * 5000);
  }
  packetAnalyzer::Checkpoint(lazy);
  packetAnalyzer::Checkpoint(eager);
  ASSERT_EQ(lazy.flowSave.size(), 2u);
  EXPECT_EQ(ReadFile("flowOutput/lazy_flow_stats.csv"),
            ReadFile("flowOutput/eager_flow_stats.csv"));

  for (int i = 20; i < 30; ++i) feed(i % 2 ? kBack : kOut, 70 + 13 * i, 5000000 + i * 7777);
  feed(packetAnalyzer::Reverse(kLate), 333, -1000);  // earlier than its first packet
  feed(kShort, 99, 10000000);
  packetAnalyzer::Checkpoint(lazy);
  packetAnalyzer::Checkpoint(eager);
  ASSERT_EQ(lazy.flowSave.size(), 2u);
  const std::string csv = ReadFile("flowOutput/lazy_flow_stats.csv");
  EXPECT_EQ(csv, ReadFile("flowOutput/eager_flow_stats.csv"));
  // The rows hold the latest means: 30 sizes of kOut, 21 of kLate.
  const auto& out = RecordOf(lazy, kOut);
  const auto& late = RecordOf(lazy, kLate);
  EXPECT_LT(late.Duration(Key("flowDuration")), 0);
  EXPECT_EQ(Len(out), 30);
  EXPECT_EQ(Len(late), 21);
  for (const auto* r : {&out, &late}) {
    const auto list = r->List(Key("packetSizeArr"));
    const std::vector<int64_t> sizes(list.begin(), list.end());
    EXPECT_EQ(testsupport::SlotReal(*r, Key("packetSizeMean")), common::SizeStats(sizes).mean);
    EXPECT_EQ(testsupport::SlotReal(*r, Key("packetSizeStd")), common::SizeStats(sizes).std);
  }
  // The short flow is read by no checkpoint.
  EXPECT_NE(csv.find(packetAnalyzer::TupleText(kLate)), std::string::npos);
  EXPECT_EQ(csv.find(packetAnalyzer::TupleText(kShort)), std::string::npos);
}

TEST(ParseCanonicalIPv4, Table) {
  struct Row {
    std::string text;
    bool valid;
    std::array<uint8_t, 4> bytes;
  };
  const std::vector<Row> rows = {
      {"192.0.2.1", true, {192, 0, 2, 1}},
      {"0.0.0.0", true, {0, 0, 0, 0}},
      {"255.255.255.255", true, {255, 255, 255, 255}},
      {"203.0.113.10", true, {203, 0, 113, 10}},
      {"256.0.0.1", false, {}},
      {"01.2.3.4", false, {}},
      {"1.2.3.00", false, {}},
      {"1.2.3", false, {}},
      {"1.2.3.4.", false, {}},
      {"1..2.3", false, {}},
      {"1.2.3.-4", false, {}},
      {"1.2.3.4x", false, {}},
      {"1000.2.3.4", false, {}},
      {"::1", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = packetAnalyzer::ParseCanonicalIPv4(r.text);
    ASSERT_EQ(got.has_value(), r.valid);
    if (got) {
      EXPECT_EQ(*got, r.bytes);
      EXPECT_EQ(packetAnalyzer::IPv4Text(*got), r.text);
    }
  }
}

}  // namespace
