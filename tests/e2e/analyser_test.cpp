// The analyser's packet loop through the real binary: counting, the stop at the target
// count, the both-keys line of the default direction mode, and the flows that both
// direction modes build, seen in the reports of the first checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::MaskTimes;
using testsupport::PcapRecord;
using testsupport::StartLines;

constexpr char kBothKeys[] =
    "time=T level=info msg=\"We shouldn't have keys for flow-five-tuple and reverse-five-tuple. "
    "Error in code.\"\n";
constexpr char kTarget[] = "time=T level=info msg=\"Target number packets reached.\"\n";

// A TCP exchange between 192.0.2.1 and 198.51.100.7, an ARP frame, and three UDP packets
// from 192.0.2.1 port 5353 to itself (a tuple equal to its reverse), interleaved.
std::vector<PcapRecord> MixedCapture() {
  using namespace testsupport;
  const auto self = EthIPv4Udp("192.0.2.1", "192.0.2.1", 5353, 5353, 20);
  return {
      {1700000000, 0, EthIPv4Tcp("192.0.2.1", "198.51.100.7", 40001, 443), 0},  // 1
      {1700000000, 1000, self, 0},                                              // 2: creates
      {1700000000, 2000, EthArp(), 0},                                          // 3
      {1700000000, 3000, self, 0},                                              // 4: both keys
      {1700000000, 4000, EthIPv4Tcp("198.51.100.7", "192.0.2.1", 443, 40001, 100), 0},  // 5
      {1700000000, 5000, self, 0},  // 6: both keys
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
  EXPECT_EQ(MaskTimes(run.result.err), StartLines(6) + kBothKeys + kBothKeys + kTarget);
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
    EXPECT_EQ(MaskTimes(run.result.err), StartLines(6) + kTarget);
  }
}

TEST(E2eAnalyser, EveryPacketCountsTowardsTheTarget) {
  // The third packet, ARP, is not retained but still reaches the target: the run stops
  // before the second self-addressed packet, so no both-keys line is written.
  const Outcome stopAtArp = RunOn(MixedCapture(), {"-maxNumPackets=3"});
  EXPECT_EQ(stopAtArp.result.status, 0);
  EXPECT_EQ(MaskTimes(stopAtArp.result.err), StartLines(3) + kTarget);

  // The packet at the target count is processed in full before the stop.
  const Outcome stopAtSelf = RunOn(MixedCapture(), {"-maxNumPackets=4"});
  EXPECT_EQ(MaskTimes(stopAtSelf.result.err), StartLines(4) + kBothKeys + kTarget);
}

TEST(E2eAnalyser, TargetNeverReachedRunsToTheEndOfTheFile) {
  for (const std::string target : {"0", "-5", "7"}) {
    SCOPED_TRACE(target);
    const Outcome run = RunOn(MixedCapture(), {"-maxNumPackets=" + target});
    EXPECT_EQ(run.result.status, 0);
    EXPECT_EQ(MaskTimes(run.result.err), StartLines(std::stoll(target)) + kBothKeys + kBothKeys);
  }
}

// The first checkpoint. A TCP flow F between 192.0.2.1:40001 and 198.51.100.7:443 of 16
// packets, one per millisecond: 12 from 192.0.2.1 (100 bytes), and those numbered 3, 7, 11
// and 15 from 198.51.100.7 (300 bytes). A UDP flow S from 192.0.2.1:9 to itself, 15 packets
// of 50 bytes half a millisecond after each of the first 15 packets of F. ARP frames fill
// the capture up to its 100,000th packet, the last packet of F, which takes the checkpoint.
constexpr int64_t kCheckpoint = 100000;

std::vector<PcapRecord> CheckpointCapture() {
  using namespace testsupport;
  const auto out = EthIPv4Tcp("192.0.2.1", "198.51.100.7", 40001, 443, 46);
  const auto back = EthIPv4Tcp("198.51.100.7", "192.0.2.1", 443, 40001, 246);
  const auto self = EthIPv4Udp("192.0.2.1", "192.0.2.1", 9, 9, 8);
  const auto arp = EthArp();
  std::vector<PcapRecord> records;
  records.reserve(kCheckpoint);
  for (int i = 0; i < 15; ++i) {
    records.push_back({1700000000, i * 1000, i % 4 == 3 ? back : out, 0});
    records.push_back({1700000000, i * 1000 + 500, self, 0});
  }
  while (records.size() < kCheckpoint - 1) records.push_back({1700000000, 14600, arp, 0});
  records.push_back({1700000000, 15000, back, 0});
  return records;
}

// One flow report: the key line, a blank line, the 41 labelled slot values, the six rates
// and two blank lines.
std::string Report(const std::string& key, const std::vector<std::string>& values,
                   const std::vector<std::string>& rates) {
  static const char* const kLabels[] = {"Source IP",
                                        "Dest IP",
                                        "Protocol",
                                        "Source Port",
                                        "Dest Port",
                                        "Flow Duration",
                                        "Flow Length",
                                        "Forward Flow Length",
                                        "Backward Flow Length",
                                        "Packet Size Total",
                                        "Packet Size Mean",
                                        "Packet Size Std",
                                        "Packet Size Min",
                                        "Packet Size Max",
                                        "Forward Packet Size Total",
                                        "Backward Packet Size Total",
                                        "Forward Packet Size Mean",
                                        "Backward Packet Size Mean",
                                        "Forward Packet Size Std",
                                        "Backward Packet Size Std",
                                        "Forward Packet Size Min",
                                        "Backward Packet Size Min",
                                        "Forward Packet Size Max",
                                        "Backward Packet Size Max",
                                        "IAT Total",
                                        "IAT Mean",
                                        "IAT Std",
                                        "IAT Min",
                                        "IAT Max",
                                        "Forward IAT Total",
                                        "Backward IAT Total",
                                        "Forward IAT Mean",
                                        "Backward IAT Mean",
                                        "Forward IAT Std",
                                        "Backward IAT Std",
                                        "Forward IAT Min",
                                        "Backward IAT Min",
                                        "Forward IAT Max",
                                        "Backward IAT Max",
                                        "Flow Start Time",
                                        "Flow Latest Time"};
  static const char* const kRates[] = {"Flow Length",          "Forward Flow Length",
                                       "Backward Flow Length", "Packet Size",
                                       "Forward Packet Size",  "Backward Packet Size"};
  EXPECT_EQ(values.size(), 41u);
  EXPECT_EQ(rates.size(), 6u);
  const auto line = testsupport::InfoLine;
  std::string out = line(key + ": Malicious 0.5") + line(" ");
  for (size_t i = 0; i < values.size() && i < 41; ++i)
    out += line(std::string(kLabels[i]) + ": " + values[i]);
  for (size_t i = 0; i < rates.size() && i < 6; ++i) {
    out += line(std::string(kRates[i]) + " Per Time(ms) : " + rates[i]);
  }
  return out + line(" ") + line(" ");
}

const std::string kStart = "2023-11-14 22:13:20 +0000 UTC";
const std::string kKeyOut = "192.0.2.1--198.51.100.7--TCP--40001--443(https)";
const std::string kKeyBack = "198.51.100.7--192.0.2.1--TCP--443(https)--40001";
const std::string kKeySelf = "192.0.2.1--192.0.2.1--UDP--9(discard)--9(discard)";

// F's statistics with forward being the direction named first (12 packets of 100 bytes, gaps
// of 1, 1 and 2 ms) or second (4 packets of 300 bytes, gaps of 4 ms).
std::vector<std::string> FlowF(bool outIsForward) {
  std::vector<std::string> few = {"4", "1200", "300",
                                  "0", "300",  "300"};  // count, total, mean, std, min, max
  std::vector<std::string> many = {"12", "1200", "100", "0", "100", "100"};
  std::vector<std::string> fewGaps = {"12ms", "4ms", "0s", "4ms",
                                      "4ms"};  // total, mean, std, min, max
  std::vector<std::string> manyGaps = {"14ms", "1.272ms", "445µs", "1ms", "2ms"};
  const auto& f = outIsForward ? many : few;
  const auto& b = outIsForward ? few : many;
  const auto& fg = outIsForward ? manyGaps : fewGaps;
  const auto& bg = outIsForward ? fewGaps : manyGaps;
  const std::vector<std::string> ends =
      outIsForward
          ? std::vector<std::string>{"192.0.2.1", "198.51.100.7", "TCP", "40001", "443(https)"}
          : std::vector<std::string>{"198.51.100.7", "192.0.2.1", "TCP", "443(https)", "40001"};
  std::vector<std::string> v = ends;
  for (const char* x : {"15ms", "16", f[0].c_str(), b[0].c_str(), "2400", "150",
                        "86.60254037844386", "100", "300"}) {
    v.push_back(x);
  }
  for (int i = 1; i < 6; ++i) {
    v.push_back(f[i]);
    v.push_back(b[i]);
  }
  for (const char* x : {"26ms", "1.857ms", "1.186ms", "1ms", "4ms"}) v.push_back(x);
  for (int i = 0; i < 5; ++i) {
    v.push_back(fg[i]);
    v.push_back(bg[i]);
  }
  v.push_back(kStart);
  v.push_back("2023-11-14 22:13:20.015 +0000 UTC");
  return v;
}

std::vector<std::string> FlowFRates(bool outIsForward) {
  const std::string many = "0.8";
  const std::string few = "0.26666666666666666";
  return {"1.0666666666666667",
          outIsForward ? many : few,
          outIsForward ? few : many,
          "160",
          "80",
          "80"};
}

// S with its first packet forward and the rest without direction (default mode), or with
// every packet backward (local-address mode, the sender not being the local address).
std::vector<std::string> FlowS(bool backward) {
  const std::vector<std::string> ends = {"192.0.2.1", "192.0.2.1", "UDP", "9(discard)",
                                         "9(discard)"};
  std::vector<std::string> v = ends;
  if (!backward) {
    for (const char* x : {"14ms", "15", "1", "0", "50", "50", "0", "50", "50", "50", "0", "50", "0",
                          "0", "0", "50", "0", "50", "0"}) {
      v.push_back(x);
    }
    for (int i = 0; i < 15; ++i) v.push_back("0s");
  } else {
    for (const char* x :
         {"14ms", "15",   "0",  "15",  "750", "50", "0",  "50",   "50",  "0",  "750", "0",
          "50",   "0",    "0",  "0",   "50",  "0",  "50", "14ms", "1ms", "0s", "1ms", "1ms",
          "0s",   "14ms", "0s", "1ms", "0s",  "0s", "0s", "1ms",  "0s",  "1ms"}) {
      v.push_back(x);
    }
  }
  v.push_back("2023-11-14 22:13:20.0005 +0000 UTC");
  v.push_back("2023-11-14 22:13:20.0145 +0000 UTC");
  return v;
}

// The log of a checkpoint run: the start lines and lines before the reports exactly, then
// the reports in any order (flows are visited in no particular order), then the stop.
void ExpectCheckpointLog(const std::string& err, const std::string& before,
                         std::vector<std::string> reports) {
  const std::string log = MaskTimes(err);
  ASSERT_GE(log.size(), before.size() + std::strlen(kTarget)) << log;
  EXPECT_EQ(log.substr(0, before.size()), before);
  EXPECT_EQ(log.substr(log.size() - std::strlen(kTarget)), kTarget);
  std::string middle = log.substr(before.size(), log.size() - before.size() - std::strlen(kTarget));
  std::vector<std::string> got;
  while (!middle.empty()) {
    size_t end = 0;
    for (int i = 0; i < 51 && end != std::string::npos; ++i) {
      end = middle.find('\n', end);
      if (end != std::string::npos) ++end;
    }
    if (end == std::string::npos) end = middle.size();
    got.push_back(middle.substr(0, end));
    middle.erase(0, end);
  }
  std::sort(got.begin(), got.end());
  std::sort(reports.begin(), reports.end());
  ASSERT_EQ(got.size(), reports.size()) << log;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], reports[i]);
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// CSV rows: fiveTuple, flowLength, fwdFlowLength, bwdFlowLength of every flow, sorted.
std::vector<std::string> CsvCounts(const std::string& csv) {
  std::vector<std::string> rows;
  size_t start = csv.find('\n');
  while (start != std::string::npos && start + 1 < csv.size()) {
    const size_t end = csv.find('\n', start + 1);
    const std::string line = csv.substr(start + 1, end - start - 1);
    std::vector<std::string> fields;
    for (size_t at = 0;;) {
      const size_t comma = line.find(',', at);
      fields.push_back(line.substr(at, comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    rows.push_back(fields.size() < 10
                       ? line
                       : fields[0] + " " + fields[7] + " " + fields[8] + " " + fields[9]);
    start = end;
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST(E2eAnalyser, DefaultModeAtTheFirstCheckpoint) {
  // F is stored under the tuple of its first packet, forward from 192.0.2.1; S under its
  // one tuple, forward for its first packet only, with the both-keys line from its second.
  const Outcome run = RunOn(CheckpointCapture(), {"-maxNumPackets=100000"});
  EXPECT_EQ(run.result.status, 0);
  std::string before = StartLines(kCheckpoint);
  for (int i = 0; i < 14; ++i) before += kBothKeys;
  ExpectCheckpointLog(run.result.err, before,
                      {Report(kKeyOut, FlowF(true), FlowFRates(true)),
                       Report(kKeySelf, FlowS(false),
                              {"1.0714285714285714", "0.07142857142857142", "0",
                               "3.5714285714285716", "3.5714285714285716", "0"})});
  const std::vector<std::string> csv = {kKeyOut + " 16.000000 12.000000 4.000000",
                                        kKeySelf + " 15.000000 1.000000 0.000000"};
  EXPECT_EQ(CsvCounts(testsupport::ReadFile(run.dir + "/flowOutput/mixed_flow_stats.csv")),
            Sorted(csv));
}

TEST(E2eAnalyser, LocalAddressModeAtTheFirstCheckpoint) {
  // 198.51.100.7 is local: F is stored with it first, its 4 packets forward; S, sent by
  // another host, is a flow of backward packets under its reverse (the same text).
  const std::vector<std::string> sRates = {"1.0714285714285714", "0", "1.0714285714285714",
                                           "53.57142857142857",  "0", "53.57142857142857"};
  {
    const Outcome run = RunOn(
        CheckpointCapture(), {"-maxNumPackets=100000", "-ifLocalIPKnown", "-localIP=198.51.100.7"});
    EXPECT_EQ(run.result.status, 0);
    ExpectCheckpointLog(
        run.result.err, StartLines(kCheckpoint),
        {Report(kKeyBack, FlowF(false), FlowFRates(false)), Report(kKeySelf, FlowS(true), sRates)});
    const std::vector<std::string> csv = {kKeyBack + " 16.000000 4.000000 12.000000",
                                          kKeySelf + " 15.000000 0.000000 15.000000"};
    EXPECT_EQ(CsvCounts(testsupport::ReadFile(run.dir + "/flowOutput/mixed_flow_stats.csv")),
              Sorted(csv));
  }
  {
    // With leading zeros the address text never matches: every packet is backward, F falls
    // apart into a flow per direction (12 and 4 packets, too few to be reported) and only S
    // is reported.
    const Outcome run = RunOn(CheckpointCapture(), {"-maxNumPackets=100000", "-ifLocalIPKnown",
                                                    "-localIP=198.051.100.007"});
    EXPECT_EQ(run.result.status, 0);
    ExpectCheckpointLog(run.result.err, StartLines(kCheckpoint),
                        {Report(kKeySelf, FlowS(true), sRates)});
    EXPECT_EQ(CsvCounts(testsupport::ReadFile(run.dir + "/flowOutput/mixed_flow_stats.csv")),
              std::vector<std::string>{kKeySelf + " 15.000000 0.000000 15.000000"});
  }
}

}  // namespace
