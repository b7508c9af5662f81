// A live run that reaches the first checkpoint: 100,000 frames sent into "wlp3s0", every one
// of them counted by the analyser, which then reports and saves its flows as seen from the
// local address that it probed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "e2e_live/harness.h"
#include "e2e_live/logtext.h"
#include "pkg/slots/slots.h"
#include "support/support.h"

namespace livetest {
namespace {

using std::chrono::seconds;
using Frames = std::vector<std::vector<uint8_t>>;

constexpr int64_t kCheckpoint = 100000;
constexpr int kLocalFlows = 1235;
constexpr int kRounds = 80;              // packets per flow: under the 83-packet cap
constexpr int kUnretainedPerRound = 13;  // 12 ARP, 1 IPv6
constexpr int64_t kSnapshot = 1024;
constexpr double kRate = 25000;  // frames per second
constexpr const char* kFname = "live";

struct FlowPacket {
  bool fwd;
  int64_t size;  // captured size
};

struct ExpectedFlow {
  std::array<std::string, 5> id;  // srcIP, dstIP, protocol, srcPort, dstPort
  std::vector<FlowPacket> packets;
};

struct Traffic {
  Frames frames;
  std::map<std::string, ExpectedFlow> flows;  // by flow key
};

std::string Key(const std::array<std::string, 5>& id) {
  return id[0] + "--" + id[1] + "--" + id[2] + "--" + id[3] + "--" + id[4];
}

void Add(Traffic& t, const std::array<std::string, 5>& id, bool fwd, int64_t frameLength) {
  auto& flow = t.flows[Key(id)];
  flow.id = id;
  flow.packets.push_back({fwd, std::min(frameLength, kSnapshot)});
}

// 1,235 flows of the local address with remote hosts, TCP and UDP, 80 packets each, some
// opened by the remote end, with one frame of 1,514 bytes each; a conversation of two other
// hosts (80 packets each way); ARP and IPv6 frames, counted but not retained. The last frame
// is the 100,000th and is retained, so that the checkpoint is taken.
Traffic CheckpointTraffic() {
  Traffic t;
  const std::string local = kInnerAddress;
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kUnretainedPerRound; ++k) {
      t.frames.push_back(k + 1 < kUnretainedPerRound
                             ? testsupport::EthArp()
                             : Ipv6Udp(static_cast<uint16_t>(50000 + r), 443, 20));
    }
    // Between two other hosts each direction is a flow of its own, made of backward packets
    // only, stored under the reverse of the packets' own tuple.
    t.frames.push_back(SizedFrame(true, "198.19.0.1", "198.19.0.2", 443, 50000, 100 + r));
    Add(t, {"198.19.0.2", "198.19.0.1", "TCP", "50000", "443(https)"}, false, 100 + r);
    t.frames.push_back(SizedFrame(true, "198.19.0.2", "198.19.0.1", 50000, 443, 200 + r));
    Add(t, {"198.19.0.1", "198.19.0.2", "TCP", "443(https)", "50000"}, false, 200 + r);

    for (int f = 0; f < kLocalFlows; ++f) {
      bool tcp = f % 2 == 0;
      std::string remote = "198.18." + std::to_string(f / 250) + "." + std::to_string(f % 250 + 1);
      auto localPort = static_cast<uint16_t>(50000 + f);
      bool fwd = (r + (f % 3 == 0 ? 1 : 0)) % 2 == 0;  // every third flow opens from outside
      int64_t length = r == 3 ? 1514 : 60 + (f * 13 + r * 7) % 200;
      t.frames.push_back(
          fwd ? SizedFrame(tcp, local, remote, localPort, 443, static_cast<size_t>(length))
              : SizedFrame(tcp, remote, local, 443, localPort, static_cast<size_t>(length)));
      Add(t, {local, remote, tcp ? "TCP" : "UDP", std::to_string(localPort), "443(https)"}, fwd,
          length);
    }
  }
  return t;
}

// Size statistics as the analyser computes them (population deviation, list order).
struct SizeStats {
  int64_t n = 0, total = 0, min = 0, max = 0;
  double mean = 0, std = 0;
};

SizeStats Stats(const std::vector<int64_t>& xs) {
  SizeStats s;
  s.n = static_cast<int64_t>(xs.size());
  if (xs.empty()) return s;
  s.min = s.max = xs[0];
  for (int64_t x : xs) {
    s.total += x;
    s.min = std::min(s.min, x);
    s.max = std::max(s.max, x);
  }
  s.mean = static_cast<double>(s.total) / static_cast<double>(s.n);
  double acc = 0;
  for (int64_t x : xs) {
    double d = static_cast<double>(x) - s.mean;
    acc += d * d;
  }
  s.std = std::sqrt(acc / static_cast<double>(s.n));
  return s;
}

struct FlowExpectation {
  SizeStats all, fwd, bwd;
};

FlowExpectation Expect(const ExpectedFlow& flow) {
  std::vector<int64_t> all, fwd, bwd;
  for (const auto& p : flow.packets) {
    all.push_back(p.size);
    (p.fwd ? fwd : bwd).push_back(p.size);
  }
  return {Stats(all), Stats(fwd), Stats(bwd)};
}

std::string Fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

bool SameReal(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What the report of one flow showed, for the comparison with the CSV row.
struct Reported {
  std::array<int64_t, 41> durations{};  // by slot index, for the duration slots
};

// Checks one 51-line report block against the flow sent; returns the durations it showed.
void CheckReport(const std::vector<std::string>& block, const ExpectedFlow& flow,
                 int64_t sentFromNanos, int64_t sentToNanos, Reported* reported) {
  const std::string key = Key(flow.id);
  const FlowExpectation e = Expect(flow);
  ASSERT_EQ(block.size(), 51u);
  EXPECT_EQ(block[0], key + ": Malicious 0.5");  // the neutral model
  EXPECT_EQ(block[1], " ");
  EXPECT_EQ(block[49], " ");
  EXPECT_EQ(block[50], " ");

  std::array<std::string, 41> v;
  for (int j = 0; j < 41; ++j) {
    std::string label = std::string(slots::kLabels[j]) + ": ";
    ASSERT_EQ(block[2 + j].rfind(label, 0), 0u) << "line " << 3 + j << ": " << block[2 + j];
    v[j] = block[2 + j].substr(label.size());
  }
  SCOPED_TRACE(key);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(v[j], flow.id[j]) << slots::kLabels[j];

  const std::vector<std::pair<int, int64_t>> integers = {
      {6, e.all.n},    {7, e.fwd.n},    {8, e.bwd.n},      {9, e.all.total},
      {12, e.all.min}, {13, e.all.max}, {14, e.fwd.total}, {15, e.bwd.total},
      {20, e.fwd.min}, {21, e.bwd.min}, {22, e.fwd.max},   {23, e.bwd.max},
  };
  for (const auto& [slot, value] : integers) {
    EXPECT_EQ(v[slot], std::to_string(value)) << slots::kLabels[slot];
  }
  const std::vector<std::pair<int, double>> reals = {
      {10, e.all.mean}, {11, e.all.std}, {16, e.fwd.mean},
      {17, e.bwd.mean}, {18, e.fwd.std}, {19, e.bwd.std},
  };
  for (const auto& [slot, value] : reals) {
    auto parsed = ParseReal(v[slot]);
    ASSERT_TRUE(parsed) << slots::kLabels[slot] << ": " << v[slot];
    EXPECT_TRUE(SameReal(*parsed, value))
        << slots::kLabels[slot] << ": " << v[slot] << " expected " << Fixed6(value);
  }

  // Durations: live timestamps have microsecond precision, so every gap, total, extreme and
  // the flow's duration are whole microseconds (means and deviations are so by definition).
  auto& d = reported->durations;
  for (int slot = 24; slot <= 38; ++slot) {
    auto parsed = ParseDuration(v[slot]);
    ASSERT_TRUE(parsed) << slots::kLabels[slot] << ": " << v[slot];
    d[slot] = *parsed;
    EXPECT_EQ(d[slot] % 1000, 0) << slots::kLabels[slot] << ": " << v[slot];
  }
  auto duration = ParseDuration(v[5]);
  ASSERT_TRUE(duration) << v[5];
  d[5] = *duration;
  EXPECT_EQ(d[5] % 1000, 0) << "Flow Duration: " << v[5];
  EXPECT_GT(d[5], 0);
  EXPECT_EQ(d[24], d[29] + d[30]) << "IAT Total";
  for (auto [min, mean, max] : {std::array<int, 3>{27, 25, 28}, {35, 31, 37}, {36, 32, 38}}) {
    EXPECT_LE(d[min], d[mean]) << slots::kLabels[mean];
    EXPECT_LE(d[mean], d[max]) << slots::kLabels[mean];
    EXPECT_GE(d[min], 0) << slots::kLabels[min];
  }
  EXPECT_LE(d[29], d[5]);
  EXPECT_LE(d[30], d[5]);
  if (e.fwd.n == 0) {
    for (int slot : {29, 31, 33, 35, 37}) EXPECT_EQ(d[slot], 0) << slots::kLabels[slot];
  }

  // Capture times: microseconds at most, in UTC, within the time the frames were sent.
  auto start = ParseTimestamp(v[39]);
  auto latest = ParseTimestamp(v[40]);
  ASSERT_TRUE(start && latest) << v[39] << " / " << v[40];
  EXPECT_LE(start->fractionDigits, 6) << v[39];
  EXPECT_LE(latest->fractionDigits, 6) << v[40];
  EXPECT_EQ(start->zone, "+0000 UTC");
  EXPECT_EQ(latest->unixNanos - start->unixNanos, d[5]);
  EXPECT_GE(start->unixNanos, sentFromNanos - 1000000000LL) << v[39];
  EXPECT_LE(latest->unixNanos, sentToNanos + 1000000000LL) << v[40];

  // Rates per whole millisecond of the duration.
  const double ms = static_cast<double>(d[5] / 1000000);
  const std::vector<std::pair<std::string, int64_t>> rates = {
      {"Flow Length Per Time(ms) : ", e.all.n},
      {"Forward Flow Length Per Time(ms) : ", e.fwd.n},
      {"Backward Flow Length Per Time(ms) : ", e.bwd.n},
      {"Packet Size Per Time(ms) : ", e.all.total},
      {"Forward Packet Size Per Time(ms) : ", e.fwd.total},
      {"Backward Packet Size Per Time(ms) : ", e.bwd.total},
  };
  for (size_t i = 0; i < rates.size(); ++i) {
    const std::string& line = block[43 + i];
    ASSERT_EQ(line.rfind(rates[i].first, 0), 0u) << line;
    auto parsed = ParseReal(line.substr(rates[i].first.size()));
    ASSERT_TRUE(parsed) << line;
    EXPECT_TRUE(SameReal(*parsed, static_cast<double>(rates[i].second) / ms)) << line;
  }
}

void CheckCsvRow(const std::vector<std::string>& fields, const ExpectedFlow& flow,
                 const Reported& r) {
  const FlowExpectation e = Expect(flow);
  SCOPED_TRACE(Key(flow.id));
  ASSERT_EQ(fields.size(), 39u);
  EXPECT_EQ(fields[0], Key(flow.id));
  for (int j = 0; j < 5; ++j) EXPECT_EQ(fields[1 + j], flow.id[j]);
  const std::vector<double> sizes = {
      static_cast<double>(e.all.n),
      static_cast<double>(e.fwd.n),
      static_cast<double>(e.bwd.n),
      static_cast<double>(e.all.total),
      e.all.mean,
      e.all.std,
      static_cast<double>(e.all.min),
      static_cast<double>(e.all.max),
      static_cast<double>(e.fwd.total),
      static_cast<double>(e.bwd.total),
      e.fwd.mean,
      e.bwd.mean,
      e.fwd.std,
      e.bwd.std,
      static_cast<double>(e.fwd.min),
      static_cast<double>(e.bwd.min),
      static_cast<double>(e.fwd.max),
      static_cast<double>(e.bwd.max),
  };
  EXPECT_EQ(fields[6], Fixed6(static_cast<double>(r.durations[5]))) << "flowDuration";
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(fields[7 + i], Fixed6(sizes[i])) << "column " << 8 + i;
  // Columns 26 to 39: the gap statistics of slots 25 to 38 (no column for IATTotal).
  for (int slot = 25; slot <= 38; ++slot) {
    EXPECT_EQ(fields[slot], Fixed6(static_cast<double>(r.durations[slot])))
        << "column " << slot + 1;
  }
}

std::vector<std::string> SplitComma(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = line.find(',', start);
    out.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

// When the target was not reached, frames were lost on the way to the analyser. Retained
// frames of new one-packet flows take it to its checkpoint, and the counts in the file show
// how many of the test's own packets it missed.
std::string CountLost(testsupport::Process& run, FrameSender& sender, const std::string& csvPath,
                      const Traffic& traffic) {
  constexpr int kFillers = 5000;
  std::string error;
  for (int i = 0; i < kFillers; ++i) {
    std::string src = "198.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    if (!sender.Send(SizedFrame(false, src, kInnerAddress, 443, 60000, 60), &error)) return error;
  }
  if (!run.WaitForErrLine("Target number packets reached.", seconds(60)) ||
      !testsupport::Exists(csvPath)) {
    return "even " + std::to_string(kFillers) + " more frames did not take it to the checkpoint";
  }
  int64_t counted = 0;
  int64_t sent = 0;
  for (const auto& [key, flow] : traffic.flows) sent += static_cast<int64_t>(flow.packets.size());
  std::vector<std::string> rows = testsupport::SplitLines(testsupport::ReadFile(csvPath));
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> fields = SplitComma(rows[i]);
    if (fields.size() > 7 && traffic.flows.count(fields[0]) != 0)
      counted += std::atoll(fields[7].c_str());
  }
  return "with filler frames it reached the checkpoint, where its flows held " +
         std::to_string(counted) + " of the " + std::to_string(sent) + " retained frames sent (" +
         std::to_string(sent - counted) + " lost)";
}

int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LiveCheckpoint, FirstCheckpointSavesFlowsSeenFromTheProbedAddress) {
  NETWORK_OR_SKIP(net, NetworkOptions{});
  SENDER_OR_FAIL(sender, net);
  std::string error;

  Traffic traffic = CheckpointTraffic();
  ASSERT_EQ(static_cast<int64_t>(traffic.frames.size()), kCheckpoint);

  std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  // The address options are overridden in live mode: the probe's address decides directions.
  testsupport::Process run(InInnerNamespace(
      *net, testsupport::BinaryCommand(
                {"-fname=" + std::string(kFname), "-maxNumPackets=" + std::to_string(kCheckpoint),
                 "-ifLocalIPKnown=false", "-localIP=203.0.113.99"},
                dir)));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForErrLine("Live capture of packets.", seconds(20))) << run.Err();
  ASSERT_TRUE(run.Running()) << run.Err();

  auto rxBefore = net->InnerRxPackets();
  int64_t sentFrom = WallNanos();
  auto sendStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender->SendPaced(traffic.frames, kRate, 50, &error)) << error;
  double sendSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sendStart).count();
  int64_t sentTo = WallNanos();
  auto rxAfter = net->InnerRxPackets();
  ASSERT_TRUE(rxBefore && rxAfter);
  // Every frame reached the interface, and nothing else did.
  EXPECT_EQ(*rxAfter - *rxBefore, static_cast<uint64_t>(kCheckpoint));

  std::printf("[ live     ] %lld frames sent in %.2f s (%.0f/s); interface received %llu\n",
              static_cast<long long>(sender->Sent()), sendSeconds,
              static_cast<double>(kCheckpoint) / sendSeconds,
              static_cast<unsigned long long>(*rxAfter - *rxBefore));

  auto sentAt = std::chrono::steady_clock::now();
  bool reached = run.WaitForErrLine("Target number packets reached.", seconds(60));
  double reachSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - sentAt).count();
  if (!reached) {
    FAIL() << "the analyser did not count all " << kCheckpoint << " frames; "
           << CountLost(run, *sender, dir + "/flowOutput/" + kFname + "_flow_stats.csv", traffic);
  }
  auto cpuBefore = run.CpuSeconds();
  std::this_thread::sleep_for(seconds(2));
  auto cpuAfter = run.CpuSeconds();
  EXPECT_TRUE(run.Running()) << "ended without a packet after the target";
  ASSERT_TRUE(cpuBefore && cpuAfter);
  EXPECT_LT(*cpuAfter - *cpuBefore, 0.5) << "processor time used while waiting for a packet";
  auto lastAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(sender->Send(SizedFrame(false, "198.18.0.1", kInnerAddress, 443, 50000, 64), &error))
      << error;
  auto status = run.WaitExit(seconds(75));
  double stopSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - lastAt).count();
  ASSERT_TRUE(status) << "still running after the packet that follows the target";
  EXPECT_EQ(*status, 0);
  std::printf(
      "[ live     ] target reached %.2f s after the last frame; stopped %.3f s after the "
      "next one\n",
      reachSeconds, stopSeconds);
  RecordProperty("stop_milliseconds", static_cast<int>(stopSeconds * 1000));

  // The whole log: start-up, one report per flow (any order), the target line.
  EXPECT_EQ(run.Out(), "");
  std::vector<std::string> messages;
  for (const auto& line : testsupport::SplitLines(run.Err())) {
    auto parsed = ParseLogLine(line);
    ASSERT_TRUE(parsed) << "not a log line: " << line;
    ASSERT_EQ(parsed->level, "info") << line;
    messages.push_back(parsed->msg);
  }
  const size_t reportLines = traffic.flows.size() * 51;
  ASSERT_EQ(messages.size(), 4 + reportLines + 1);
  EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4),
            (std::vector<std::string>{"Live Capture: true", "Target max number packets: 100000",
                                      "Start Main method", "Live capture of packets."}));
  EXPECT_EQ(messages.back(), "Target number packets reached.");

  std::map<std::string, Reported> reported;
  for (size_t i = 4; i + 1 < messages.size(); i += 51) {
    std::vector<std::string> block(messages.begin() + static_cast<long>(i),
                                   messages.begin() + static_cast<long>(i + 51));
    size_t colon = block[0].rfind(": ");
    ASSERT_NE(colon, std::string::npos) << block[0];
    std::string key = block[0].substr(0, colon);
    auto it = traffic.flows.find(key);
    ASSERT_NE(it, traffic.flows.end()) << "report of a flow that was not sent: " << block[0];
    ASSERT_EQ(reported.count(key), 0u) << "reported twice: " << key;
    CheckReport(block, it->second, sentFrom, sentTo, &reported[key]);
    if (testing::Test::HasFailure()) return;  // one flow's mismatches are enough to read
  }
  EXPECT_EQ(reported.size(), traffic.flows.size());

  // The statistics file: the header, then one row per reported flow, at the same moment.
  std::string csvPath = dir + "/flowOutput/" + kFname + "_flow_stats.csv";
  ASSERT_TRUE(testsupport::Exists(csvPath));
  std::string csv = testsupport::ReadFile(csvPath);
  ASSERT_FALSE(csv.empty());
  EXPECT_EQ(csv.back(), '\n');
  std::vector<std::string> rows = testsupport::SplitLines(csv);
  ASSERT_EQ(rows.size(), 1 + traffic.flows.size());
  EXPECT_EQ(
      rows[0],
      "fiveTuple,srcIP,dstIP,protocol,srcPort,dstPort,flowDuration,flowLength,fwdFlowLength,"
      "bwdFlowLength,packetSizeTotal,packetSizeMean,packetSizeStd,packetSizeMin,packetSizeMax,"
      "fwdPacketSizeTotal,bwdPacketSizeTotal,fwdPacketSizeMean,bwdPacketSizeMean,"
      "fwdPacketSizeStd,bwdPacketSizeStd,fwdPacketSizeMin,bwdPacketSizeMin,fwdPacketSizeMax,"
      "bwdPacketSizeMax,IATMean,IATStd,IATMin,IATMax,fwdIATTotal,bwdIATTotal,fwdIATMean,"
      "bwdIATMean,fwdIATStd,bwdIATStd,fwdIATMin,bwdIATMin,fwdIATMax,bwdIATMax");
  std::set<std::string> rowKeys;
  for (size_t i = 1; i < rows.size(); ++i) {
    std::vector<std::string> fields = SplitComma(rows[i]);
    ASSERT_FALSE(fields.empty());
    auto it = traffic.flows.find(fields[0]);
    ASSERT_NE(it, traffic.flows.end()) << "row of a flow that was not sent: " << rows[i];
    ASSERT_TRUE(rowKeys.insert(fields[0]).second) << "two rows for " << fields[0];
    CheckCsvRow(fields, it->second, reported[fields[0]]);
    if (testing::Test::HasFailure()) return;  // one flow's mismatches are enough to read
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace livetest
