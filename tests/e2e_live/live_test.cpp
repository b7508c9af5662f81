// Live capture for real: the analyser runs inside a network namespace of its own, capturing
// on "wlp3s0", while the test sends crafted frames into that interface from the other end of
// a veth pair. Both namespaces are the test's; the host's network is not touched.
//
// The capture delivers packets to the analyser in blocks: a block is handed over when it is
// full or when the capture's 30-second read timeout runs out, so a handful of packets can
// take up to 30 s to reach the analyser. The waits below allow for that.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "e2e_live/harness.h"
#include "e2e_live/logtext.h"
#include "pkg/constants/addresses.h"
#include "support/craft.h"
#include "support/support.h"

namespace livetest {
namespace {

using craft::operator+;

using std::chrono::seconds;
using Frames = std::vector<std::vector<uint8_t>>;

constexpr auto kDeliveryWait = seconds(45);  // a block timeout of 30 s, and some room
constexpr auto kExitWait = seconds(75);      // delivery, plus a close that waits for a read

const char* const kTargetLine = "Target number packets reached.";

double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::string LogDump(const std::string& err) {
  constexpr size_t kMax = 4000;
  if (err.size() <= kMax) return "standard error:\n" + err;
  return "standard error (last " + std::to_string(kMax) + " bytes):\n" +
         err.substr(err.size() - kMax);
}

// Every line of err is an info line of the log, in UTC, and the messages are exactly these.
void ExpectLogMessages(const std::string& err, const std::vector<std::string>& expected) {
  std::vector<std::string> lines = testsupport::SplitLines(err);
  ASSERT_FALSE(!err.empty() && err.back() != '\n') << "last line not terminated\n" << LogDump(err);
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    auto parsed = ParseLogLine(line);
    ASSERT_TRUE(parsed) << "not a log line: " << line;
    EXPECT_EQ(parsed->level, "info") << line;
    EXPECT_EQ(parsed->time.back(), 'Z') << "time not in UTC: " << line;
    messages.push_back(parsed->msg);
  }
  EXPECT_EQ(messages, expected) << LogDump(err);
}

std::string WorkDir() {
  std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  return dir;
}

// A TCP segment whose header is cut to 10 bytes: a flow with ports 0, and one line for its
// decode failure.
std::vector<uint8_t> CutTcpFrame() {
  return craft::Eth(0x0800) + craft::Ip4(6, 10, {.src = "198.18.9.9", .dst = kInnerAddress}) +
         craft::Fill(10, 0x11);
}
const char* const kCutTcpMessage =
    "Error decoding some part of the packet:Packet decoding error: Invalid TCP header. Length 10 "
    "less than 20";

// Frames of mixed kinds, count of them, all counted by the analyser: TCP and UDP both ways, a frame
// longer than the capture's snapshot, ARP and IPv6 (not retained) and one TCP segment that
// fails to decode (at index 5, when there are enough frames).
Frames MixedTraffic(int64_t count) {
  Frames frames;
  for (int64_t i = 0; static_cast<int64_t>(frames.size()) < count; ++i) {
    switch (i % 8) {
      case 0:
        frames.push_back(SizedFrame(true, kInnerAddress, "198.18.0.1", 50001, 443, 90));
        break;
      case 1:
        frames.push_back(SizedFrame(true, "198.18.0.1", kInnerAddress, 443, 50001, 1514));
        break;
      case 2:
        frames.push_back(testsupport::EthArp());
        break;
      case 3:
        frames.push_back(SizedFrame(false, "198.18.0.2", kInnerAddress, 443, 50002, 120));
        break;
      case 4:
        frames.push_back(Ipv6Udp(50003, 443, 30));
        break;
      case 5:
        frames.push_back(i == 5 ? CutTcpFrame()
                                : SizedFrame(false, kInnerAddress, "198.18.0.2", 50002, 443, 70));
        break;
      default:
        frames.push_back(SizedFrame(false, kInnerAddress, "198.18.0.3", 50004, 8443, 64));
        break;
    }
  }
  return frames;
}

std::vector<std::string> TrafficMessages(int64_t count) {
  if (count > 5) return {kCutTcpMessage};
  return {};
}

// ---------------------------------------------------------------------------------------
// Start-up and the target count.

struct TargetCase {
  const char* name;
  std::vector<std::string> args;
  int64_t target;
  // 0: exactly target frames, then one more once the analyser is seen waiting; otherwise the
  // target frames and this many more in one go (the next packet is already queued).
  int extraInBurst;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class LiveTarget : public testing::TestWithParam<TargetCase> {};

TEST_P(LiveTarget, StopsAtTheNextPacketAfterTheTarget) {
  const TargetCase& c = GetParam();
  NETWORK_OR_SKIP(net, NetworkOptions{});
  SENDER_OR_FAIL(sender, net);
  std::string dir = WorkDir();
  testsupport::Process run(InInnerNamespace(*net, testsupport::BinaryCommand(c.args, dir)));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForErrLine("Live capture of packets.", seconds(20))) << LogDump(run.Err());
  ASSERT_TRUE(run.Running()) << LogDump(run.Err());

  std::string error;
  Frames frames = MixedTraffic(c.target + c.extraInBurst);
  for (const auto& f : frames) ASSERT_TRUE(sender->Send(f, &error)) << error;
  auto sentAt = std::chrono::steady_clock::now();

  ASSERT_TRUE(run.WaitForErrLine(kTargetLine, kDeliveryWait))
      << "sent " << frames.size() << " frames\n"
      << LogDump(run.Err());
  double stopSeconds = 0;
  if (c.extraInBurst == 0) {
    // Nothing more on the wire: the analyser has stopped, the front end waits for a packet.
    std::string before = run.Err();
    auto cpuBefore = run.CpuSeconds();
    std::this_thread::sleep_for(seconds(2));
    auto cpuAfter = run.CpuSeconds();
    EXPECT_TRUE(run.Running()) << "ended without a packet after the target\n" << LogDump(run.Err());
    EXPECT_EQ(run.Err(), before) << "logged while waiting";
    // Waiting means sleeping: a thread that polls without pause would use the whole 2 s.
    ASSERT_TRUE(cpuBefore && cpuAfter);
    EXPECT_LT(*cpuAfter - *cpuBefore, 0.5) << "processor time used while waiting for a packet";
    auto lastAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(sender->Send(SizedFrame(false, "198.18.0.5", kInnerAddress, 53, 50009, 80), &error))
        << error;
    auto status = run.WaitExit(kExitWait);
    stopSeconds = SecondsSince(lastAt);
    ASSERT_TRUE(status) << "still running " << kExitWait.count() << " s after the next packet";
    EXPECT_EQ(*status, 0);
  } else {
    auto status = run.WaitExit(kExitWait);
    stopSeconds = SecondsSince(sentAt);
    ASSERT_TRUE(status) << "still running with packets queued after the target";
    EXPECT_EQ(*status, 0);
  }
  std::printf("[ live     ] %s: %zu frames sent, stopped %.3f s after the %s\n", c.name,
              static_cast<size_t>(sender->Sent()), stopSeconds,
              c.extraInBurst == 0 ? "next packet was sent" : "burst was sent");
  RecordProperty("stop_milliseconds", static_cast<int>(stopSeconds * 1000));

  std::vector<std::string> expected = testsupport::StartMessages(c.target, true);
  for (const auto& m : TrafficMessages(c.target)) expected.push_back(m);
  expected.push_back(kTargetLine);
  ExpectLogMessages(run.Err(), expected);
  EXPECT_EQ(run.Out(), "");
  // The analyser made its directory; no checkpoint, so no statistics file.
  ASSERT_TRUE(std::filesystem::is_directory(dir + "/flowOutput"));
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/flowOutput"));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveTarget,
    testing::Values(
        // No options at all: live on wlp3s0, target 42.
        TargetCase{"Defaults", {}, 42, 0},
        // The target in hexadecimal; the address options are overridden by live mode.
        TargetCase{"HexTarget",
                   {"-maxNumPackets=0x10", "-ifLocalIPKnown=false", "-localIP=192.0.2.77"},
                   16,
                   0},
        // A boolean option takes no separate value: "false" ends the options, so the run
        // stays live and the last option is never read.
        TargetCase{"WordAfterBoolean",
                   {"--maxNumPackets", "12", "-ifLiveCapture", "false", "-maxNumPackets=5"},
                   12,
                   0},
        // Packets already queued behind the target: the run ends without further traffic.
        TargetCase{"PacketQueued", {"-maxNumPackets=16"}, 16, 40},
        // More behind the target than the packet queue holds: the reader waits for room
        // that never comes, and the stop must not wait for it.
        TargetCase{"QueueFull", {"-maxNumPackets=16"}, 16, 3000}),
    [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Start-up failures that only a live run can meet.

struct FailureCase {
  const char* name;
  NetworkOptions network;
  bool probeFails;  // otherwise the capture open fails
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class LiveStartFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(LiveStartFailure, EndsWithTheFatalLine) {
  const FailureCase& c = GetParam();
  NETWORK_OR_SKIP(net, c.network);
  std::string dir = WorkDir();
  testsupport::Process run(
      InInnerNamespace(*net, testsupport::BinaryCommand({"-maxNumPackets=7"}, dir)));
  ASSERT_TRUE(run.Started());
  auto status = run.WaitExit(seconds(30));
  ASSERT_TRUE(status) << LogDump(run.Err());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(run.Out(), "");

  // The probe fails inside the start-up step, before "Live capture of packets." is logged;
  // a failed open is looked at only after that line.
  std::vector<std::string> expected = testsupport::StartMessages(7, true);
  if (c.probeFails) expected.pop_back();
  std::vector<std::string> lines = testsupport::SplitLines(run.Err());
  ASSERT_EQ(lines.size(), expected.size() + 1) << LogDump(run.Err());
  std::string err = run.Err();
  ExpectLogMessages(err.substr(0, err.size() - lines.back().size() - 1), expected);
  auto fatal = ParseFatalLine(lines.back());
  ASSERT_TRUE(fatal) << "not a fatal line: " << lines.back();
  if (c.probeFails) {
    // The probe runs before the open's result is looked at, so its failure is the one shown
    // even when the interface is missing too.
    std::string lower = *fatal;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(fatal->find("udp"), std::string::npos) << *fatal;
    EXPECT_NE(fatal->find(std::string(constants::kProbeAddress) + ":80"), std::string::npos)
        << *fatal;
    EXPECT_NE(lower.find("network is unreachable"), std::string::npos) << *fatal;
  } else {
    EXPECT_EQ(*fatal, "wlp3s0: No such device exists (No such device exists)");
  }
  // The analyser never started: no output directory.
  EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput"));
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveStartFailure,
    testing::Values(FailureCase{"NoInterface", NetworkOptions{"eth7", true}, false},
                    FailureCase{"NoRoute", NetworkOptions{"wlp3s0", false}, true},
                    FailureCase{"NoInterfaceNoRoute", NetworkOptions{"eth7", false}, true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The analyser cannot start: a live run must not wait for packets that nobody will take.

struct AnalyserFailureCase {
  const char* name;
  bool model;                          // install the model
  bool outputInTheWay;                 // a file named flowOutput
  std::vector<std::string> infoLines;  // after the start-up lines
  const char* errorLine;               // nullptr: any text
};

void PrintTo(const AnalyserFailureCase& c, std::ostream* os) { *os << c.name; }

class LiveAnalyserFailure : public testing::TestWithParam<AnalyserFailureCase> {};

TEST_P(LiveAnalyserFailure, EndsWithoutWaitingForPackets) {
  const AnalyserFailureCase& c = GetParam();
  NETWORK_OR_SKIP(net, NetworkOptions{});
  std::string dir = testsupport::MakeTempDir();
  if (c.model) testsupport::InstallTestModel(dir);
  if (c.outputInTheWay) testsupport::WriteFile(dir + "/flowOutput", "not a directory\n");
  testsupport::Process run(InInnerNamespace(*net, testsupport::BinaryCommand({}, dir)));
  ASSERT_TRUE(run.Started());
  auto status = run.WaitExit(seconds(20));
  ASSERT_TRUE(status) << "still waiting after the analyser failed\n" << LogDump(run.Err());
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(run.Out(), "");

  std::vector<std::string> expected = testsupport::StartMessages(42, true);
  expected.insert(expected.end(), c.infoLines.begin(), c.infoLines.end());
  std::vector<std::string> lines = testsupport::SplitLines(run.Err());
  ASSERT_EQ(lines.size(), expected.size() + 1) << LogDump(run.Err());
  std::string err = run.Err();
  ExpectLogMessages(err.substr(0, err.size() - lines.back().size() - 1), expected);
  auto last = ParseLogLine(lines.back());
  ASSERT_TRUE(last) << lines.back();
  EXPECT_EQ(last->level, "error");
  if (c.errorLine != nullptr) {
    EXPECT_EQ(last->msg, c.errorLine);
  }
  EXPECT_FALSE(last->msg.empty());
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveAnalyserFailure,
    testing::Values(
        AnalyserFailureCase{
            "OutputDirectoryInTheWay", true, true, {}, "mkdir flowOutput: not a directory"},
        AnalyserFailureCase{"NoModel",
                            false,
                            false,
                            {"open ml/parameters/weights.txt: no such file or directory",
                             "open ml/parameters/intercept.txt: no such file or directory",
                             "open ml/parameters/mean.txt: no such file or directory",
                             "open ml/parameters/std.txt: no such file or directory"},
                            nullptr}),
    [](const testing::TestParamInfo<AnalyserFailureCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The interface goes down and comes back: read errors are retried without a word, and the
// capture goes on where it was.

TEST(LiveInterface, DownAndUpAgainLosesNothing) {
  NETWORK_OR_SKIP(net, NetworkOptions{});
  SENDER_OR_FAIL(sender, net);
  std::string dir = WorkDir();
  testsupport::Process run(
      InInnerNamespace(*net, testsupport::BinaryCommand({"-maxNumPackets=12"}, dir)));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForErrLine("Live capture of packets.", seconds(20))) << LogDump(run.Err());
  Frames frames = MixedTraffic(12);
  std::string error;
  for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(sender->Send(frames[i], &error)) << error;

  testsupport::RunResult down =
      testsupport::Run({{"ip", "-n", net->Inner(), "link", "set", net->InnerInterface(), "down"}});
  ASSERT_EQ(down.status, 0) << down.out << down.err;
  auto cpuBefore = run.CpuSeconds();
  std::this_thread::sleep_for(seconds(3));
  auto cpuAfter = run.CpuSeconds();
  EXPECT_TRUE(run.Running()) << LogDump(run.Err());
  ASSERT_TRUE(cpuBefore && cpuAfter);
  EXPECT_LT(*cpuAfter - *cpuBefore, 0.5) << "processor time used while the interface was down";
  testsupport::RunResult up =
      testsupport::Run({{"ip", "-n", net->Inner(), "link", "set", net->InnerInterface(), "up"}});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  // The peer end sees its carrier again before it forwards frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (size_t i = 4; i < frames.size(); ++i) ASSERT_TRUE(sender->Send(frames[i], &error)) << error;
  ASSERT_TRUE(run.WaitForErrLine(kTargetLine, kDeliveryWait))
      << "the frames sent before the interface went down, or after, did not all arrive\n"
      << LogDump(run.Err());
  ASSERT_TRUE(sender->Send(frames.front(), &error)) << error;
  auto status = run.WaitExit(kExitWait);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);

  std::vector<std::string> expected = testsupport::StartMessages(12, true);
  for (const auto& m : TrafficMessages(12)) expected.push_back(m);
  expected.push_back(kTargetLine);
  ExpectLogMessages(run.Err(), expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace livetest
