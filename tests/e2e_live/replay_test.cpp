// Real traffic on the wire: the frames of the Ethernet test captures are sent into
// "wlp3s0", and what the live analyser logs about them must be what a file run logs for the
// same frames as the live capture keeps them (cut to the 1,024-byte snapshot).
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_live/harness.h"
#include "e2e_live/logtext.h"
#include "support/support.h"

namespace livetest {
namespace {

using std::chrono::seconds;

constexpr size_t kSnapshot = 1024;
constexpr size_t kMinFrame = 14;    // a link header: shorter frames cannot be sent
constexpr size_t kMaxFrame = 9014;  // the test link's MTU and header

struct Replay {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::string> files;
  size_t skipped = 0;
  size_t longer = 0;  // frames over the snapshot length
};

// The frames of every Ethernet capture in the test data, in file name order. Each frame's
// destination is set to an address other than the test interface's, so that the namespace's
// kernel takes no notice of it (no reply can join the capture).
Replay LoadReplay() {
  Replay r;
  std::vector<std::string> paths;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(FLOWANALYZER_TEST_DATA) + "/pcaps")) {
    std::string ext = e.path().extension().string();
    if (ext == ".pcap" || ext == ".pcapng") paths.push_back(e.path().string());
  }
  std::sort(paths.begin(), paths.end());
  const std::vector<uint8_t> otherHost = {0x02, 0, 0, 0, 0, 0x02};
  for (const auto& path : paths) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(path.c_str(), errbuf);
    if (h == nullptr) continue;
    if (pcap_datalink(h) == DLT_EN10MB) {
      r.files.push_back(std::filesystem::path(path).filename().string());
      pcap_pkthdr* hdr = nullptr;
      const u_char* bytes = nullptr;
      while (pcap_next_ex(h, &hdr, &bytes) == 1) {
        if (hdr->caplen < kMinFrame || hdr->caplen > kMaxFrame) {
          ++r.skipped;
          continue;
        }
        std::vector<uint8_t> frame(bytes, bytes + hdr->caplen);
        std::copy(otherHost.begin(), otherHost.end(), frame.begin());
        if (frame.size() > kSnapshot) ++r.longer;
        r.frames.push_back(std::move(frame));
      }
    }
    pcap_close(h);
  }
  return r;
}

std::vector<std::string> Messages(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : testsupport::SplitLines(err)) {
    auto parsed = ParseLogLine(line);
    out.push_back(parsed ? parsed->level + " " + parsed->msg : "unparsed: " + line);
  }
  return out;
}

TEST(LiveReplay, RealFramesLogAsTheSameFramesFromAFile) {
  NETWORK_OR_SKIP(net, NetworkOptions{});
  SENDER_OR_FAIL(sender, net);
  std::string error;

  Replay replay = LoadReplay();
  ASSERT_GE(replay.files.size(), 10u);
  ASSERT_GT(replay.longer, 0u) << "no frame longer than the snapshot";
  const auto count = static_cast<int64_t>(replay.frames.size());
  const std::string target = "-maxNumPackets=" + std::to_string(count);

  // Live: every frame, then one more once the target is reached.
  std::string liveDir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(liveDir);
  testsupport::Process run(InInnerNamespace(*net, testsupport::BinaryCommand({target}, liveDir)));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(run.WaitForErrLine("Live capture of packets.", seconds(20))) << run.Err();
  auto rxBefore = net->InnerRxPackets();
  ASSERT_TRUE(sender->SendPaced(replay.frames, 20000, 50, &error)) << error;
  auto rxAfter = net->InnerRxPackets();
  ASSERT_TRUE(rxBefore && rxAfter);
  EXPECT_EQ(*rxAfter - *rxBefore, static_cast<uint64_t>(count)) << "frames lost on the link";
  ASSERT_TRUE(run.WaitForErrLine("Target number packets reached.", seconds(45)))
      << "sent " << count << " frames\n"
      << run.Err();
  ASSERT_TRUE(sender->Send(replay.frames.front(), &error)) << error;
  auto status = run.WaitExit(seconds(75));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(run.Out(), "");
  std::printf(
      "[ live     ] %lld frames of %zu captures replayed (%zu over %zu bytes, %zu not sendable)\n",
      static_cast<long long>(count), replay.files.size(), replay.longer, kSnapshot, replay.skipped);

  // File: the same frames as the live capture kept them.
  std::string fileDir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(fileDir);
  std::vector<testsupport::PcapRecord> records;
  int64_t usec = 0;
  for (const auto& f : replay.frames) {
    testsupport::PcapRecord rec;
    rec.sec = 1700000000;
    rec.frac = usec++;
    rec.bytes.assign(f.begin(), f.begin() + static_cast<long>(std::min(f.size(), kSnapshot)));
    rec.wireLength = static_cast<uint32_t>(f.size());
    records.push_back(std::move(rec));
  }
  testsupport::WritePcap(fileDir + "/packets/replay.pcap", records, 1, false, kSnapshot);
  auto file = testsupport::RunBinary({"-ifLiveCapture=false", "-fname=replay", "-maxNumPackets=0"},
                                     fileDir);
  ASSERT_EQ(file.status, 0) << file.err;

  std::vector<std::string> live = Messages(run.Err());
  std::vector<std::string> offline = Messages(file.err);
  ASSERT_GE(live.size(), 5u);
  ASSERT_GE(offline.size(), 4u);
  EXPECT_EQ(live.front(), "info Live Capture: true");
  EXPECT_EQ(live[3], "info Live capture of packets.");
  EXPECT_EQ(live.back(), "info Target number packets reached.");
  EXPECT_EQ(offline[3], "info Analyzing offline pcap files.");
  std::vector<std::string> liveBody(live.begin() + 4, live.end() - 1);
  std::vector<std::string> fileBody(offline.begin() + 4, offline.end());
  EXPECT_FALSE(fileBody.empty()) << "the captures should hold frames that fail to decode";
  EXPECT_EQ(liveBody, fileBody);
  std::printf("[ live     ] %zu lines between start-up and target, live and from the file\n",
              liveBody.size());
  std::filesystem::remove_all(liveDir);
  std::filesystem::remove_all(fileDir);
}

}  // namespace
}  // namespace livetest
