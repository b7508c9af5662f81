// The analyser's packet loop through the real binary: counting, the stop at the target
// count, and the both-keys line of the default direction mode, on small crafted captures.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::PcapRecord;

constexpr char kBothKeys[] =
    "level=info msg=\"We shouldn't have keys for flow-five-tuple and reverse-five-tuple. Error "
    "in code.\"\n";
constexpr char kTarget[] = "level=info msg=\"Target number packets reached.\"\n";

// The log with every line's time checked against the RFC 3339 form and then dropped.
std::string WithoutTimes(const std::string& log) {
  static const std::regex time(R"(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" )");
  std::string out;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, time)) {
      out += line.substr(m.length());
    } else {
      out += "UNTIMED " + line;
    }
    start = end;
  }
  return out;
}

std::string StartLines(int64_t maxNumPackets) {
  return "level=info msg=\"Live Capture: false\"\n"
         "level=info msg=\"Target max number packets: " +
         std::to_string(maxNumPackets) +
         "\"\n"
         "level=info msg=\"Start Main method\"\n"
         "level=info msg=\"Analyzing offline pcap files.\"\n";
}

// A TCP exchange between 192.0.2.1 and 198.51.100.7, an ARP frame, and three UDP packets
// from 192.0.2.1 port 5353 to itself (a tuple equal to its reverse), interleaved.
std::vector<PcapRecord> MixedCapture() {
  using namespace testsupport;
  const auto self = EthIPv4Udp("192.0.2.1", "192.0.2.1", 5353, 5353, 20);
  return {
      {1700000000, 0, EthIPv4Tcp("192.0.2.1", "198.51.100.7", 40001, 443), 0},  // 1
      {1700000000, 1000, self, 0},                                               // 2: creates
      {1700000000, 2000, EthArp(), 0},                                           // 3
      {1700000000, 3000, self, 0},                                               // 4: both keys
      {1700000000, 4000, EthIPv4Tcp("198.51.100.7", "192.0.2.1", 443, 40001, 100), 0},  // 5
      {1700000000, 5000, self, 0},                                               // 6: both keys
  };
}

struct Outcome {
  testsupport::RunResult result;
  std::string dir;
};

Outcome RunOn(const std::vector<PcapRecord>& capture, std::vector<std::string> args) {
  Outcome run;
  run.dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(run.dir);
  testsupport::WritePcap(run.dir + "/packets/mixed.pcap", capture);
  args.insert(args.begin(), {"-ifLiveCapture=false", "-fname=mixed"});
  run.result = testsupport::RunBinary(args, run.dir);
  return run;
}

TEST(E2eAnalyser, DefaultModeLogsBothKeysFromTheSecondSelfAddressedPacket) {
  const Outcome run = RunOn(MixedCapture(), {"-maxNumPackets=6"});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(WithoutTimes(run.result.err),
            StartLines(6) + kBothKeys + kBothKeys + kTarget);
  EXPECT_FALSE(testsupport::Exists(run.dir + "/flowOutput/mixed_flow_stats.csv"));
}

TEST(E2eAnalyser, LocalAddressModeMakesNoBothKeysLookup) {
  // The same packets, directions from the local address: the self-addressed packets are
  // forward packets of one flow. A localIP with leading zeros matches nothing, which gives
  // backward packets only, still without the line.
  for (const std::string localIP : {"192.0.2.1", "192.000.002.001", "198.51.100.7"}) {
    SCOPED_TRACE(localIP);
    const Outcome run =
        RunOn(MixedCapture(), {"-maxNumPackets=6", "-ifLocalIPKnown", "-localIP=" + localIP});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(WithoutTimes(run.result.err), StartLines(6) + kTarget);
  }
}

TEST(E2eAnalyser, EveryPacketCountsTowardsTheTarget) {
  // The third packet, ARP, is not retained but still reaches the target: the run stops
  // before the second self-addressed packet, so no both-keys line is written.
  const Outcome stopAtArp = RunOn(MixedCapture(), {"-maxNumPackets=3"});
  EXPECT_EQ(stopAtArp.result.status, 0);
  EXPECT_EQ(WithoutTimes(stopAtArp.result.err), StartLines(3) + kTarget);

  // The packet at the target count is processed in full before the stop.
  const Outcome stopAtSelf = RunOn(MixedCapture(), {"-maxNumPackets=4"});
  EXPECT_EQ(WithoutTimes(stopAtSelf.result.err), StartLines(4) + kBothKeys + kTarget);
}

TEST(E2eAnalyser, TargetNeverReachedRunsToTheEndOfTheFile) {
  for (const std::string target : {"0", "-5", "7"}) {
    SCOPED_TRACE(target);
    const Outcome run = RunOn(MixedCapture(), {"-maxNumPackets=" + target});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(WithoutTimes(run.result.err), StartLines(std::stoll(target)) + kBothKeys + kBothKeys);
  }
}

}  // namespace
