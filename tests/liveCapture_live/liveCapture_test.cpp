// flowanalyzer-capture on a real interface: a veth end inside a network namespace of the
// test's own, fed crafted frames from the other end. Every way the capture stops keeps every
// frame seen before it, the stream and the file are the same capture, and the figures say why
// it stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "e2e_live/harness.h"
#include "support/support.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kInterface = "vcap0";

// The frames of a capture file, in order.
Frames ReadFrames(const std::string& path, std::string* error) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline(path.c_str(), errbuf);
  Frames frames;
  if (p == nullptr) {
    *error = errbuf;
    return frames;
  }
  pcap_pkthdr* h = nullptr;
  const u_char* data = nullptr;
  while (pcap_next_ex(p, &h, &data) == 1) frames.emplace_back(data, data + h->caplen);
  pcap_close(p);
  return frames;
}

std::map<std::string, std::string> ReadReport(const std::string& path) {
  std::map<std::string, std::string> values;
  for (const auto& line : testsupport::SplitLines(testsupport::ReadFile(path))) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Distinct frames, none for the inner host's address (so it answers none of them).
Frames TestFrames(size_t n) {
  Frames frames;
  for (size_t i = 0; i < n; ++i) {
    frames.push_back(livetest::SizedFrame(i % 2 == 0, livetest::kPeerAddress, "10.199.0.77",
                                          static_cast<uint16_t>(40000 + i), 5000, 60 + i * 7));
  }
  return frames;
}

// The program's pid, from the line the shell writes before it becomes the program.
pid_t PidOf(testsupport::Process& p) {
  p.WaitForErrLine("pid=", milliseconds(5000));
  const std::string err = p.Err();
  const size_t at = err.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::atol(err.c_str() + at + 4));
}

enum class StopBy { Sigint, Sigterm, PacketCount, Duration, StdinClosed };

struct StopCase {
  const char* name;
  StopBy how;
  std::vector<std::string> args;
  size_t expected;  // frames the capture holds (of 40 sent)
  const char* stoppedBy;
};

TEST(LiveCapture, EveryStopKeepsTheFramesSeenInTheFileAndTheStream) {
  const std::vector<StopCase> cases = {
      {"Ctrl-C", StopBy::Sigint, {}, 40, "signal"},
      {"SIGTERM", StopBy::Sigterm, {}, 40, "signal"},
      {"--packets", StopBy::PacketCount, {"--packets", "25"}, 25, "packets"},
      {"--duration", StopBy::Duration, {"--duration", "3"}, 40, "duration"},
      {"stdin closed", StopBy::StdinClosed, {"--stop-at-stdin-end"}, 40, "stdin"},
  };
  const Frames sent = TestFrames(40);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    livetest::NetworkOptions options;
    options.innerInterface = kInterface;
    options.defaultRoute = false;  // capturing needs no route
    NETWORK_OR_SKIP(net, options);
    SENDER_OR_FAIL(sender, net);
    const std::string dir = testsupport::MakeTempDir();
    const std::string file = dir + "/capture.pcap", report = dir + "/report.txt";
    const std::string fifo = dir + "/stdin";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> argv = {
        "sh",
        "-c",
        std::string("echo pid=$$ >&2; exec \"$0\" \"$@\"") +
            (c.how == StopBy::StdinClosed ? " < " + fifo : std::string()),
        FLOWANALYZER_CAPTURE,
        "-w",
        file,
        "--stdout",
        "--report",
        report};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(kInterface);
    const auto started = std::chrono::steady_clock::now();
    testsupport::Process p(livetest::InInnerNamespace(*net, {argv}));
    ASSERT_TRUE(p.Started()) << p.Err();
    int writer = -1;
    if (c.how == StopBy::StdinClosed) writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    const pid_t pid = PidOf(p);
    ASSERT_TRUE(p.WaitForErrLine("capturing", milliseconds(10000))) << p.Err();
    std::string error;
    for (const auto& f : sent) ASSERT_TRUE(sender->Send(f, &error)) << error;
    // Every frame has reached the interface before the stop.
    for (int i = 0; i < 50 && net->InnerRxPackets().value_or(0) < sent.size(); ++i) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    switch (c.how) {
      case StopBy::Sigint:
        kill(pid, SIGINT);
        break;
      case StopBy::Sigterm:
        kill(pid, SIGTERM);
        break;
      case StopBy::StdinClosed:
        close(writer);
        break;
      case StopBy::PacketCount:
      case StopBy::Duration:
        break;
    }
    const auto status = p.WaitExit(milliseconds(10000));
    ASSERT_TRUE(status.has_value()) << "still running\n" << p.Err();
    EXPECT_EQ(*status, 0) << p.Err();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (c.how == StopBy::Duration) {
      EXPECT_GE(took, 3.0);
      EXPECT_LT(took, 6.0);
    }

    const Frames saved = ReadFrames(file, &error);
    ASSERT_EQ(saved.size(), c.expected) << error << p.Err();
    EXPECT_TRUE(std::equal(saved.begin(), saved.end(), sent.begin()));
    // The stream is the same capture, byte for byte.
    EXPECT_EQ(p.Out(), testsupport::ReadFile(file));
    auto figures = ReadReport(report);
    EXPECT_EQ(figures["stopped_by"], c.stoppedBy);
    EXPECT_EQ(figures["packets"], std::to_string(c.expected));
    EXPECT_EQ(figures["saved_bytes"], std::to_string(std::filesystem::file_size(file)));
    EXPECT_EQ(figures["link_type"], "1");
    EXPECT_EQ(figures["kernel_dropped"], "0");
    EXPECT_EQ(figures["error"], "");
    EXPECT_NE(p.Err().find(std::string("stopped by ") + c.stoppedBy), std::string::npos) << p.Err();
    std::filesystem::remove_all(dir);
  }
}

// A stream whose reader ends is a write error with status 1; the file keeps what was taken.
TEST(LiveCapture, AReaderThatGoesAwayEndsTheCaptureWithAMessage) {
  livetest::NetworkOptions options;
  options.innerInterface = kInterface;
  NETWORK_OR_SKIP(net, options);
  SENDER_OR_FAIL(sender, net);
  const std::string dir = testsupport::MakeTempDir();
  const std::string file = dir + "/capture.pcap";
  testsupport::Process p(livetest::InInnerNamespace(
      *net, {{"sh", "-c",
              "\"$0\" -w \"$1\" --stdout " + std::string(kInterface) + " | head -c 100 > /dev/null",
              FLOWANALYZER_CAPTURE, file}}));
  ASSERT_TRUE(p.WaitForErrLine("capturing", milliseconds(10000))) << p.Err();
  // Frames until the capture ends: the first writes fit in the pipe before head has gone.
  std::string error;
  const Frames frames = TestFrames(40);
  for (size_t i = 0; i < 1000 && p.Running(); ++i) {
    ASSERT_TRUE(sender->Send(frames[i % frames.size()], &error)) << error;
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto status = p.WaitExit(milliseconds(5000));
  ASSERT_TRUE(status.has_value()) << "still running\n" << p.Err();
  EXPECT_NE(p.Err().find("write to standard output: Broken pipe (its reader ended)"),
            std::string::npos)
      << p.Err();
  EXPECT_GE(ReadFrames(file, &error).size(), 1u) << error;
  std::filesystem::remove_all(dir);
}

// A burst on "any" (frames of no known length limit) while the stream's reader is busy is
// held by the kernel whole: its buffer is not cut into ring slots of the snapshot length.
TEST(LiveCapture, ABurstOnTheAnyInterfaceLosesNothingWhileTheReaderLags) {
  livetest::NetworkOptions options;
  options.innerInterface = kInterface;
  NETWORK_OR_SKIP(net, options);
  SENDER_OR_FAIL(sender, net);
  const std::string dir = testsupport::MakeTempDir();
  const std::string report = dir + "/report.txt";
  // The reader takes nothing for a second: the pipe fills and the capture waits on it.
  testsupport::Process p(livetest::InInnerNamespace(
      *net, {{"sh", "-c", "\"$0\" \"$@\" | (sleep 1; cat > /dev/null)", FLOWANALYZER_CAPTURE,
              "--stdout", "--duration", "3", "--report", report, "any"}}));
  ASSERT_TRUE(p.WaitForErrLine("capturing", milliseconds(10000))) << p.Err();
  const Frames frames = TestFrames(40);
  constexpr size_t kBurst = 3000;
  std::string error;
  for (size_t i = 0; i < kBurst; ++i) ASSERT_TRUE(sender->Send(frames[i % 40], &error)) << error;
  for (int i = 0; i < 50 && net->InnerRxPackets().value_or(0) < kBurst; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_EQ(p.WaitExit(milliseconds(10000)), 0) << p.Err();
  auto figures = ReadReport(report);
  EXPECT_EQ(figures["packets"], std::to_string(kBurst));
  EXPECT_EQ(figures["kernel_dropped"], "0");
  std::filesystem::remove_all(dir);
}

// An interface that is down is named, with what to do.
TEST(LiveCapture, AnInterfaceThatIsDownIsNamed) {
  livetest::NetworkOptions options;
  options.innerInterface = kInterface;
  NETWORK_OR_SKIP(net, options);
  testsupport::Run({{"ip", "-n", net->Inner(), "link", "set", kInterface, "down"}});
  const auto r = testsupport::Run(
      livetest::InInnerNamespace(*net, {{FLOWANALYZER_CAPTURE, "--check", kInterface}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "flowanalyzer-capture: vcap0 is down: bring it up first (ip link set vcap0 up)\n");
}

}  // namespace
