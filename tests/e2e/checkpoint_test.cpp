// Checkpoints through the real binary: real captures padded at test time to the first
// checkpoint count, the flow reports and the statistics file compared in full, and the
// start-up and file failures.
//
// Expected outputs live in tests/data/checkpoint/ next to the captures. After a deliberate
// change of the output, FLOWANALYZER_REGENERATE=1 rewrites them from the binary's output;
// review the difference before committing it.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testsupport::MaskTimes;
using testsupport::StartLines;

const std::string kData = std::string(FLOWANALYZER_TEST_DATA) + "/checkpoint";
constexpr int64_t kFirstCheckpoint = 100000;

// --- capture files -------------------------------------------------------------------

struct Record {
  uint32_t sec = 0;
  uint32_t frac = 0;
  uint32_t wireLength = 0;
  std::string bytes;
};

struct Capture {
  uint32_t linkType = 1;
  bool nanosecond = false;
  std::vector<Record> records;
};

uint32_t Get32(const std::string& s, size_t at, bool swap) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// Reads a classic pcap file of either byte order and resolution.
Capture ReadPcap(const std::string& path) {
  const std::string s = testsupport::ReadFile(path);
  if (s.size() < 24) throw std::runtime_error("short capture " + path);
  Capture c;
  uint32_t magic;
  std::memcpy(&magic, s.data(), 4);
  bool swap = false;
  if (magic == 0xa1b2c3d4 || magic == 0xa1b23c4d) {
    c.nanosecond = magic == 0xa1b23c4d;
  } else if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
    swap = true;
    c.nanosecond = magic == 0x4d3cb2a1;
  } else {
    throw std::runtime_error("not a classic pcap file: " + path);
  }
  c.linkType = Get32(s, 20, swap);
  size_t at = 24;
  while (at + 16 <= s.size()) {
    Record r;
    r.sec = Get32(s, at, swap);
    r.frac = Get32(s, at + 4, swap);
    const uint32_t caplen = Get32(s, at + 8, swap);
    r.wireLength = Get32(s, at + 12, swap);
    at += 16;
    if (at + caplen > s.size()) break;
    r.bytes = s.substr(at, caplen);
    at += caplen;
    c.records.push_back(std::move(r));
  }
  return c;
}

// Writes a little-endian classic pcap file record by record, without holding it in memory.
class PcapWriter {
 public:
  PcapWriter(const std::string& path, uint32_t linkType, bool nanosecond)
      : out_(path, std::ios::binary) {
    Put(nanosecond ? 0xa1b23c4d : 0xa1b2c3d4);
    Put(2 | (4u << 16));  // version 2.4
    Put(0);
    Put(0);
    Put(262144);
    Put(linkType);
  }
  void Add(const Record& r) {
    Put(r.sec);
    Put(r.frac);
    Put(static_cast<uint32_t>(r.bytes.size()));
    Put(r.wireLength != 0 ? r.wireLength : static_cast<uint32_t>(r.bytes.size()));
    out_.write(r.bytes.data(), static_cast<std::streamsize>(r.bytes.size()));
    ++count_;
  }
  int64_t Count() const { return count_; }
  void Close() { out_.close(); }

 private:
  void Put(uint32_t v) { out_.write(reinterpret_cast<const char*>(&v), 4); }
  std::ofstream out_;
  int64_t count_ = 0;
};

Record Frame(uint32_t sec, uint32_t frac, const std::vector<uint8_t>& bytes) {
  return {sec, frac, 0, std::string(bytes.begin(), bytes.end())};
}

// A UDP packet of a flow of its own (one packet: it never qualifies).
Record Lone(uint32_t sec) {
  return Frame(sec, 0, testsupport::EthIPv4Udp("192.0.2.200", "192.0.2.201", 5000, 5001, 8));
}

// The capture's packets, then ARP frames (never retained), then a packet of a new flow as
// packet number `at` when `retainedAtCount`, or an ARP frame there and the new flow's packet
// right after it.
void WritePadded(const std::string& path, const Capture& c, int64_t at, bool retainedAtCount) {
  PcapWriter w(path, c.linkType, c.nanosecond);
  for (const Record& r : c.records) w.Add(r);
  const uint32_t last = c.records.empty() ? 1700000000 : c.records.back().sec;
  const Record arp = Frame(last, 0, testsupport::EthArp());
  while (w.Count() < at - 1) w.Add(arp);
  if (!retainedAtCount) w.Add(arp);
  w.Add(Lone(last + 1));
  w.Close();
}

// --- the run -------------------------------------------------------------------------

// A model under which the flows differ: the probability grows with the packet count
// (feature 2) and falls with the mean packet size (feature 6).
void InstallModel(const std::string& dir) {
  std::string weights, means, stds;
  for (int k = 1; k <= 39; ++k) {
    weights += k == 2 ? "0.05\n" : k == 6 ? "-0.004\n" : "0\n";
    means += k == 2 ? "30\n" : k == 6 ? "100\n" : "0\n";
    stds += k == 6 ? "2.5\n" : "1\n";
  }
  testsupport::WriteFile(dir + "/ml/parameters/weights.txt", weights);
  testsupport::WriteFile(dir + "/ml/parameters/intercept.txt", "0.25\n");
  testsupport::WriteFile(dir + "/ml/parameters/mean.txt", means);
  testsupport::WriteFile(dir + "/ml/parameters/std.txt", stds);
}

const char kTargetLine[] = "time=T level=info msg=\"Target number packets reached.\"\n";

class CheckpointRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testsupport::MakeTempDir();
    fs::create_directories(dir_ + "/packets");
  }
  void TearDown() override {
    ::chmod((dir_ + "/flowOutput").c_str(), 0755);
    fs::remove_all(dir_);
  }

  testsupport::RunResult Run(int64_t maxNumPackets) {
    return testsupport::RunBinary(
        {"-ifLiveCapture=false", "-fname=x", "-maxNumPackets=" + std::to_string(maxNumPackets)},
        dir_);
  }
  // Run under a soft limit of a resource, which the binary inherits.
  testsupport::RunResult RunUnderLimit(int resource, rlim_t soft, int64_t maxNumPackets) {
    struct rlimit old {};
    if (::getrlimit(resource, &old) != 0) throw std::runtime_error("getrlimit");
    struct rlimit small = old;
    small.rlim_cur = soft;
    if (::setrlimit(resource, &small) != 0) throw std::runtime_error("setrlimit");
    const testsupport::RunResult r = Run(maxNumPackets);
    ::setrlimit(resource, &old);
    return r;
  }
  std::string Pcap() const { return dir_ + "/packets/x.pcap"; }
  std::string Csv() const { return dir_ + "/flowOutput/x_flow_stats.csv"; }
  std::vector<std::string> OutputEntries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ + "/flowOutput")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  std::string dir_;
};

bool Regenerating() { return std::getenv("FLOWANALYZER_REGENERATE") != nullptr; }

// Compares with an expected file, or rewrites it when regenerating.
void ExpectFile(const std::string& got, const std::string& expectedPath) {
  if (Regenerating()) {
    testsupport::WriteFile(expectedPath, got);
    return;
  }
  EXPECT_EQ(got, testsupport::ReadFile(expectedPath)) << expectedPath;
}

// The report lines and the file of the first checkpoint, for each capture. The log holds
// the start-up lines, 51 lines per flow of 15 or more packets and the stop line; the
// file holds a line per such flow.
TEST_F(CheckpointRun, RealCapturesAtTheFirstCheckpoint) {
  for (const char* name : {"bgp-4byte-asn", "bgp-bgpsec", "isakmp4500"}) {
    SCOPED_TRACE(name);
    fs::remove_all(dir_ + "/flowOutput");
    InstallModel(dir_);
    WritePadded(Pcap(), ReadPcap(kData + "/" + name + ".pcap"), kFirstCheckpoint, true);
    const testsupport::RunResult r = Run(kFirstCheckpoint);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ExpectFile(MaskTimes(r.err), kData + "/" + name + ".log");
    ASSERT_TRUE(testsupport::Exists(Csv()));
    ExpectFile(testsupport::ReadFile(Csv()), kData + "/" + name + ".csv");
    EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
  }
}

// When the capture ends with the checkpoint's packet, the process still finishes the
// checkpoint (its reports and its file) before it ends.
TEST_F(CheckpointRun, CaptureEndingAtTheCheckpointPacket) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  const testsupport::RunResult r = Run(1000000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = testsupport::ReadFile(kData + "/bgp-4byte-asn.log");
  want.replace(want.find("packets: 100000"), 15, "packets: 1000000");
  ASSERT_EQ(want.substr(want.size() - std::strlen(kTargetLine)), kTargetLine);
  want.resize(want.size() - std::strlen(kTargetLine));
  EXPECT_EQ(MaskTimes(r.err), want);
  EXPECT_EQ(testsupport::ReadFile(Csv()), testsupport::ReadFile(kData + "/bgp-4byte-asn.csv"));
}

TEST_F(CheckpointRun, NoCheckpointWhenThatPacketIsNotRetained) {
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, false);
  const testsupport::RunResult r = Run(kFirstCheckpoint + 1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MaskTimes(r.err), StartLines(kFirstCheckpoint + 1) + kTargetLine);
  EXPECT_TRUE(OutputEntries().empty());
}

// A checkpoint count whose packet is not retained is passed over, and the next one is still
// taken: here the first count falls on an ARP frame and the second on a packet of a new flow,
// so the second reports what the first would have.
TEST_F(CheckpointRun, NextCheckpointAfterOneNotTaken) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), 500000, true);
  const testsupport::RunResult r = Run(500000);
  EXPECT_EQ(r.status, 0) << r.err;
  std::string want = testsupport::ReadFile(kData + "/bgp-4byte-asn.log");
  want.replace(want.find("packets: 100000"), 15, "packets: 500000");
  EXPECT_EQ(MaskTimes(r.err), want);
  EXPECT_EQ(testsupport::ReadFile(Csv()), testsupport::ReadFile(kData + "/bgp-4byte-asn.csv"));
}

// Flows selected at the first checkpoint stay in the file of the second with their later
// statistics, whether or not they qualify again; only qualifying flows are reported.
TEST_F(CheckpointRun, SecondCheckpointKeepsEarlierFlows) {
  using testsupport::EthIPv4Udp;
  InstallModel(dir_);
  PcapWriter w(Pcap(), 1, false);
  const auto a = EthIPv4Udp("192.0.2.1", "192.0.2.2", 1000, 2000, 10);
  const auto b = EthIPv4Udp("192.0.2.3", "192.0.2.4", 1000, 2000, 20);
  const auto c = EthIPv4Udp("192.0.2.5", "192.0.2.6", 1000, 2000, 30);
  const Record arp = Frame(1700000100, 0, testsupport::EthArp());
  for (uint32_t i = 0; i < 15; ++i) w.Add(Frame(1700000000 + i, 0, a));  // A: 15 packets
  for (uint32_t i = 0; i < 15; ++i) w.Add(Frame(1700000000 + i, 0, c));  // C: 15 packets
  for (uint32_t i = 0; i < 14; ++i) w.Add(Frame(1700000000 + i, 0, b));  // B: 14 packets
  while (w.Count() < kFirstCheckpoint - 1) w.Add(arp);
  w.Add(Lone(1700000100));         // first checkpoint: A and C
  w.Add(Frame(1700000050, 0, a));  // A: 16 packets
  w.Add(Frame(1600000000, 0, c));  // C: negative duration now
  w.Add(Frame(1700000020, 0, b));  // B: 15 packets
  while (w.Count() < 500000 - 1) w.Add(arp);
  w.Add(Lone(1700000200));  // second checkpoint: A and B
  w.Close();
  const testsupport::RunResult r = Run(500000);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectFile(MaskTimes(r.err), kData + "/two-checkpoints.log");
  ExpectFile(testsupport::ReadFile(Csv()), kData + "/two-checkpoints.csv");
}

// The outputs of a checkpoint are those of the flows at its count, whole and in order, while
// the packets after it (more packets of the reported flows) are analysed at the same time:
// a run that goes on past a checkpoint logs what a run that ends at it logs, up to the count
// in the start lines, and leaves the same file. One capture of 400 flows of 15 packets, a
// checkpoint, ten more packets of each flow, the second checkpoint and ten more again.
TEST_F(CheckpointRun, OutputsOfTheCheckpointCountWhilePacketsGoOn) {
  using testsupport::EthIPv4Udp;
  InstallModel(dir_);
  constexpr int kFlows = 400;
  constexpr int64_t kSecondCheckpoint = 500000;
  std::vector<std::vector<uint8_t>> frames;
  for (int i = 0; i < kFlows; ++i) {
    const std::string src = "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    frames.push_back(EthIPv4Udp(src, "192.0.2.9", static_cast<uint16_t>(1000 + i), 2000,
                                static_cast<size_t>(10 + i % 50)));
  }
  PcapWriter w(Pcap(), 1, false);
  // Packets 1 to 10 of each flow after the first `from`, a packet of each flow at a time.
  const auto addRounds = [&](uint32_t from, uint32_t rounds) {
    for (uint32_t k = from; k < from + rounds; ++k) {
      for (int i = 0; i < kFlows; ++i) {
        w.Add(Frame(1700000000 + k, static_cast<uint32_t>(i) * 1000, frames[i]));
      }
    }
  };
  const auto padTo = [&](int64_t checkpoint, uint32_t sec) {
    const Record arp = Frame(sec, 0, testsupport::EthArp());
    while (w.Count() < checkpoint - 1) w.Add(arp);
    w.Add(Lone(sec));
  };
  addRounds(0, 15);
  padTo(kFirstCheckpoint, 1700000100);
  addRounds(200, 10);
  padTo(kSecondCheckpoint, 1700000300);
  addRounds(400, 10);
  w.Close();
  const int64_t after = kFlows * 10;

  std::string endingFirst;  // the log of the run that ends at the first checkpoint, masked
  for (const int64_t checkpoint : {kFirstCheckpoint, kSecondCheckpoint}) {
    SCOPED_TRACE(checkpoint);
    const testsupport::RunResult ending = Run(checkpoint);
    ASSERT_EQ(ending.status, 0) << ending.err;
    const std::string endingCsv = testsupport::ReadFile(Csv());
    const testsupport::RunResult goingOn = Run(checkpoint + after);
    ASSERT_EQ(goingOn.status, 0) << goingOn.err;

    std::string want = MaskTimes(ending.err);
    const std::string target = "packets: " + std::to_string(checkpoint) + "\"";
    ASSERT_NE(want.find(target), std::string::npos);
    want.replace(want.find(target), target.size(),
                 "packets: " + std::to_string(checkpoint + after) + "\"");
    EXPECT_EQ(MaskTimes(goingOn.err), want);
    EXPECT_EQ(testsupport::ReadFile(Csv()), endingCsv);
    // Every flow is reported: 51 lines each, after the start lines, then the target line.
    const size_t lines = static_cast<size_t>(std::count(want.begin(), want.end(), '\n'));
    const size_t checkpoints = checkpoint == kFirstCheckpoint ? 1 : 2;
    EXPECT_EQ(lines, testsupport::StartMessages(checkpoint).size() + checkpoints * kFlows * 51 + 1);

    if (checkpoint == kFirstCheckpoint) {
      endingFirst = MaskTimes(ending.err);
    } else {
      // The second run's log holds the first checkpoint's lines as they were, first.
      std::string first = endingFirst;
      first.resize(first.size() - std::strlen(kTargetLine));
      first.replace(first.find("packets: 100000\""), 16, "packets: 500000\"");
      EXPECT_EQ(MaskTimes(ending.err).substr(0, first.size()), first);
    }
  }
}

TEST_F(CheckpointRun, FileNamedFlowOutput) {
  InstallModel(dir_);
  testsupport::WriteFile(dir_ + "/flowOutput", "in the way\n");
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-bgpsec.pcap"), 50, true);
  const testsupport::RunResult r = Run(1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err),
            StartLines(1) + "time=T level=error msg=\"mkdir flowOutput: not a directory\"\n");
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/flowOutput"), "in the way\n");
}

// What may already stand at flowOutput: a directory or a link to one is used as it is; a
// dangling link is in the way like a file.
TEST_F(CheckpointRun, ExistingOutputDirectory) {
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-bgpsec.pcap"), 50, true);
  const std::string out = dir_ + "/flowOutput";
  const std::string ok = StartLines(1) + kTargetLine;

  fs::create_directory(out);
  testsupport::RunResult r = Run(1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(r.err), ok);

  fs::remove(out);
  fs::create_directory(dir_ + "/elsewhere");
  fs::create_directory_symlink("elsewhere", out);
  r = Run(1);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimes(r.err), ok);
  EXPECT_TRUE(fs::is_symlink(out));

  fs::remove(out);
  fs::create_symlink("nowhere", out);
  r = Run(1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err),
            StartLines(1) + "time=T level=error msg=\"mkdir flowOutput: file exists\"\n");
  EXPECT_TRUE(fs::is_symlink(out));
}

TEST_F(CheckpointRun, IncompleteModel) {
  testsupport::WriteFile(dir_ + "/ml/parameters/weights.txt", "1 2 3\n");
  std::string deviations;
  for (int k = 0; k < 39; ++k) deviations += "1\n";
  testsupport::WriteFile(dir_ + "/ml/parameters/std.txt", deviations);
  std::string means;
  for (int k = 0; k < 39; ++k) means += "0 ";
  testsupport::WriteFile(dir_ + "/ml/parameters/mean.txt", means);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-bgpsec.pcap"), 50, true);
  const testsupport::RunResult r = Run(1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err),
            StartLines(1) +
                "time=T level=info msg=\"open ml/parameters/intercept.txt: no such file or "
                "directory\"\n"
                "time=T level=error msg=\"incomplete model: ml/parameters/weights.txt holds 3 "
                "numbers, 39 needed; ml/parameters/intercept.txt holds 0 numbers, 1 needed\"\n");
  EXPECT_FALSE(testsupport::Exists(dir_ + "/flowOutput"));
}

// A model file that is not a regular file reads as an empty one, at once: a FIFO without a
// writer (opening it would wait for one), a device that never ends, a directory. A file of
// two million numbers is read only as far as the model uses it.
TEST_F(CheckpointRun, ModelFilesThatAreNotRegularFiles) {
  const std::string params = dir_ + "/ml/parameters/";
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-bgpsec.pcap"), 50, true);
  struct Case {
    const char* file;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"weights.txt", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"mean.txt", [](const std::string& p) { fs::create_symlink("/dev/urandom", p); }},
      {"std.txt", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    InstallModel(dir_);
    fs::remove(params + c.file);
    c.make(params + c.file);
    const testsupport::RunResult r = testsupport::RunBinary(
        {"-ifLiveCapture=false", "-fname=x", "-maxNumPackets=1"}, dir_, "UTC", 20);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(MaskTimes(r.err), StartLines(1) +
                                    "time=T level=error msg=\"incomplete model: "
                                    "ml/parameters/" +
                                    c.file + " holds 0 numbers, 39 needed\"\n");
    EXPECT_FALSE(testsupport::Exists(dir_ + "/flowOutput"));
    fs::remove_all(params);
  }

  InstallModel(dir_);
  std::string weights = testsupport::ReadFile(params + "weights.txt");
  weights.reserve(weights.size() + 4000000);
  for (int i = 0; i < 2000000; ++i) weights += "7\n";
  testsupport::WriteFile(params + "weights.txt", weights);
  const testsupport::RunResult r = Run(1);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MaskTimes(r.err), StartLines(1) + kTargetLine);
}

// The log of a failed save: the reports, then the fatal line in place of the stop line.
std::string ReportsThenFatal(const std::string& fatal) {
  std::string want = testsupport::ReadFile(kData + "/bgp-4byte-asn.log");
  want.resize(want.size() - std::strlen(kTargetLine));
  return want + "FATAL T " + fatal + "\n";
}

TEST_F(CheckpointRun, StatsFileThatCannotBeCreated) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  fs::create_directories(Csv());  // a directory in the file's place
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  const testsupport::RunResult r = Run(kFirstCheckpoint);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err),
            ReportsThenFatal("Cannot create fileopen flowOutput/x_flow_stats.csv: is a directory"));
  EXPECT_TRUE(fs::is_directory(Csv()));
  EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});

  if (::geteuid() != 0) {  // a directory without write permission stops all but root
    fs::remove(Csv());
    testsupport::WriteFile(Csv(), "previous run\n");
    ::chmod((dir_ + "/flowOutput").c_str(), 0555);
    const testsupport::RunResult denied = Run(kFirstCheckpoint);
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(
        MaskTimes(denied.err),
        ReportsThenFatal("Cannot create fileopen flowOutput/x_flow_stats.csv: permission denied"));
    EXPECT_EQ(testsupport::ReadFile(Csv()), "previous run\n");
  }
}

// A write that fails half way (the file size limit, inherited by the binary) ends the run
// with the fatal line and leaves the previous file as it was, and nothing else: whether the
// limit's signal comes ignored or at its default action (which would end the process).
TEST_F(CheckpointRun, FailedWriteKeepsThePreviousFile) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  for (const auto handler : {SIG_IGN, SIG_DFL}) {
    SCOPED_TRACE(handler == SIG_IGN ? "ignored" : "default");
    testsupport::WriteFile(Csv(), "previous run\n");
    const auto oldHandler = ::signal(SIGXFSZ, handler);  // inherited
    // Less than the header and the first rows.
    const testsupport::RunResult r = RunUnderLimit(RLIMIT_FSIZE, 1000, kFirstCheckpoint);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(
        MaskTimes(r.err),
        ReportsThenFatal("Cannot write to filewrite flowOutput/x_flow_stats.csv: file too large"));
    EXPECT_EQ(testsupport::ReadFile(Csv()), "previous run\n");
    EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
  }
}

// A log that cannot be written (standard error on a full disk) is output lost: the run still
// analyses every packet and writes its statistics file, and ends with a failure status.
TEST_F(CheckpointRun, LogThatCannotBeWrittenFailsTheRun) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  testsupport::Command command = testsupport::BinaryCommand(
      {"-ifLiveCapture=false", "-fname=x", "-maxNumPackets=" + std::to_string(kFirstCheckpoint)},
      dir_);
  command.argv.insert(command.argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" 2>/dev/full"});
  const testsupport::RunResult r = testsupport::Run(command);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::ReadFile(Csv()), testsupport::ReadFile(kData + "/bgp-4byte-asn.csv"));
}

// --- running out of memory -----------------------------------------------------------

// A capture of ever more one-packet flows under a limit of the address space: the run ends
// with one plain fatal line and status 1 (no abort, no core), and the statistics file of
// the checkpoint before stays whole. The capture: a real one's packets, then one-packet
// flows past the first checkpoint (whose packet is a new flow's) until memory runs out.
TEST_F(CheckpointRun, OutOfMemoryEndsWithTheFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit set here";
#endif
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  {
    const Capture real = ReadPcap(kData + "/bgp-4byte-asn.pcap");
    PcapWriter w(Pcap(), real.linkType, real.nanosecond);
    for (const Record& r : real.records) w.Add(r);
    Record lone = Frame(real.records.back().sec + 1, 0,
                        testsupport::EthIPv4Tcp("10.0.0.0", "192.0.2.1", 1024, 443));
    for (uint32_t i = 0; w.Count() < 800000; ++i) {
      lone.bytes[27] = static_cast<char>(i >> 14);  // 10.x.y.z port 1024 + (i % 64)
      lone.bytes[28] = static_cast<char>(i >> 6);
      lone.bytes[29] = static_cast<char>(i << 2);
      lone.bytes[35] = static_cast<char>(i & 63);
      w.Add(lone);
    }
    w.Close();
  }
  // One malloc arena: each further arena reserves 64 MB of address space, and whether a thread
  // gets one depends on whether it happened to contend for malloc, so under a busy machine the
  // same limit held twice the flows and reached the second checkpoint. With one, about 250,000
  // flows, the same every run.
  ::setenv("MALLOC_ARENA_MAX", "1", 1);
  const testsupport::RunResult r = RunUnderLimit(RLIMIT_AS, rlim_t{100} << 20, 0);
  ::unsetenv("MALLOC_ARENA_MAX");

  EXPECT_EQ(r.status, 1);
  std::string want = testsupport::ReadFile(kData + "/bgp-4byte-asn.log");
  want.resize(want.size() - std::strlen(kTargetLine));
  want.replace(want.find("packets: 100000"), 15, "packets: 0");
  const std::string log = MaskTimes(r.err);
  ASSERT_EQ(log.substr(0, want.size()), want);
  static const std::regex fatal(R"(FATAL T out of memory after (\d+) flows \((\d+) packets\)\n)");
  std::smatch m;
  const std::string tail = log.substr(want.size());
  ASSERT_TRUE(std::regex_match(tail, m, fatal)) << tail;
  EXPECT_GT(std::stoll(m[1]), 100000);
  EXPECT_LT(std::stoll(m[2]), 800000);
  EXPECT_EQ(testsupport::ReadFile(Csv()), testsupport::ReadFile(kData + "/bgp-4byte-asn.csv"));
  EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
}

// --- the rewrite of the statistics file --------------------------------------------

// The user nobody, or nothing when there is none.
std::optional<std::pair<uid_t, gid_t>> Nobody() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return std::make_pair(pw->pw_uid, pw->pw_gid);
}

// A copy of the build's binary in dir (made 0755) that the user nobody can run: the build's
// own may lie below a directory other users cannot enter (a home directory of mode 0700).
std::string BinaryForNobody(const std::string& dir) {
  const std::string copy = dir + "/flowanalyzer";
  fs::copy_file(FLOWANALYZER_BINARY, copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return copy;
}

// Runs binary as the user nobody, for the permission cases: the tests run as root, and root
// passes every permission check. Nothing when that cannot be done (not root, no such user,
// or cwd out of its reach).
std::optional<testsupport::RunResult> RunAsNobody(const std::string& binary,
                                                  const std::vector<std::string>& args,
                                                  const std::string& cwd) {
  const auto nobody = Nobody();
  if (::geteuid() != 0 || !nobody) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->second) != 0 ||
        ::setuid(nobody->first) != 0 || ::access(cwd.c_str(), R_OK | X_OK) != 0) {
      ::_exit(3);  // (a temporary directory below one that nobody may not enter)
    }
    testsupport::Command command = testsupport::BinaryCommand(args, cwd);
    command.argv[0] = binary;
    const testsupport::RunResult r = testsupport::Run(command);
    const std::string report = std::to_string(r.status) + "\n" + r.err;
    for (size_t at = 0; at < report.size();) {
      const ssize_t n = ::write(fds[1], report.data() + at, report.size() - at);
      if (n <= 0) ::_exit(4);
      at += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const size_t nl = report.find('\n');
  testsupport::RunResult r;
  r.status = std::stoi(report.substr(0, nl));
  r.err = report.substr(nl + 1);
  return r;
}

// The binary started with its log on a pipe (nothing waits for it to end).
struct Started {
  pid_t pid = -1;
  int errFd = -1;
};

Started Start(const std::vector<std::string>& args, const std::string& cwd) {
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> store{FLOWANALYZER_BINARY};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  Started s;
  const int rc = posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errPipe[1]);
  if (rc != 0) throw std::runtime_error("spawn");
  s.errFd = errPipe[0];
  return s;
}

// Reads the log until it holds `bytes` bytes or ends; the length read.
size_t ReadLog(int fd, size_t bytes) {
  size_t got = 0;
  char buf[65536];
  while (got < bytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Kills at random moments while the checkpoint writes the statistics file: whatever the
// moment, the file is either the previous one or the new one, whole, and nothing else is
// left in the directory. The capture: 6,600 flows of 15 packets, all qualifying at the
// first checkpoint, so that the file is a few megabytes. A kill is sent a random time after
// the last report line (the file is written after every report), within the time the whole
// run takes from there to its end.
TEST_F(CheckpointRun, KillsDuringTheRewriteLeaveAWholeFile) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  {
    PcapWriter w(Pcap(), 1, false);
    std::vector<Record> flows;
    for (uint32_t i = 0; i < 6600; ++i) {
      const std::string client =
          "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      flows.push_back(
          Frame(0, 0, testsupport::EthIPv4Udp(client, "192.0.2.1", 3000, 53, 20 + i % 100)));
    }
    for (uint32_t k = 0; k < 15; ++k) {
      for (Record& r : flows) {
        r.sec = 1700000000 + k;
        r.frac = static_cast<uint32_t>(&r - flows.data()) * 100;
        w.Add(r);
      }
    }
    const Record arp = Frame(1700000100, 0, testsupport::EthArp());
    while (w.Count() < kFirstCheckpoint - 1) w.Add(arp);
    w.Add(Lone(1700000100));
    w.Close();
  }
  const std::vector<std::string> args = {"-ifLiveCapture=false", "-fname=x", "-maxNumPackets=0"};
  using Clock = std::chrono::steady_clock;

  // The whole run once: its log's length, the new file, and how long the end takes.
  Started ref = Start(args, dir_);
  const size_t logBytes = ReadLog(ref.errFd, SIZE_MAX);
  const auto lastLine = Clock::now();
  ::close(ref.errFd);
  int status = 0;
  ::waitpid(ref.pid, &status, 0);
  const auto end = Clock::now();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string whole = testsupport::ReadFile(Csv());
  ASSERT_GT(whole.size(), size_t{2} << 20);
  const int64_t windowUs = std::max<int64_t>(
      1000, std::chrono::duration_cast<std::chrono::microseconds>(end - lastLine).count());

  std::mt19937_64 rng(std::random_device{}());
  int previous = 0;
  int replaced = 0;
  for (int kill = 0; kill < 8; ++kill) {
    SCOPED_TRACE(kill);
    testsupport::WriteFile(Csv(), "previous run\n");
    Started run = Start(args, dir_);
    ASSERT_EQ(ReadLog(run.errFd, logBytes), logBytes);
    const int64_t delay = static_cast<int64_t>(rng() % static_cast<uint64_t>(windowUs));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    ::kill(run.pid, SIGKILL);
    ::close(run.errFd);
    ::waitpid(run.pid, &status, 0);
    const std::string got = testsupport::ReadFile(Csv());
    EXPECT_TRUE(got == "previous run\n" || got == whole) << got.size() << " bytes";
    (got == whole ? replaced : previous) += 1;
    EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
  }
  RecordProperty("killsLeavingThePreviousFile", previous);
  RecordProperty("killsLeavingTheNewFile", replaced);
}

// A directory that refuses a new file or the rename, with a writable file at the path: the
// file is rewritten in place and the run goes on as with a new file. A file the user cannot
// write stays as it is, and the save fails as the open would.
TEST_F(CheckpointRun, DirectoryRefusingTheNewFile) {
  if (Regenerating()) GTEST_SKIP();
  const auto nobody = Nobody();
  if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to run the binary as nobody";
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  const std::string binary = BinaryForNobody(dir_);
  const std::string out = dir_ + "/flowOutput";
  const std::string log = testsupport::ReadFile(kData + "/bgp-4byte-asn.log");
  const std::string csv = testsupport::ReadFile(kData + "/bgp-4byte-asn.csv");
  struct Case {
    const char* name;
    mode_t directoryMode;
    bool fileOfNobody;
    mode_t fileMode;
    bool saved;
  };
  const Case cases[] = {
      {"another user's directory", 0755, true, 0640, true},
      {"sticky directory, another user's writable file", 01777, false, 0666, true},
      {"another user's directory and file", 0755, false, 0644, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    fs::create_directory(out);
    ASSERT_EQ(::chmod(out.c_str(), c.directoryMode), 0);
    testsupport::WriteFile(Csv(), "previous run\n");
    ASSERT_EQ(::chmod(Csv().c_str(), c.fileMode), 0);
    if (c.fileOfNobody) {
      ASSERT_EQ(::chown(Csv().c_str(), nobody->first, nobody->second), 0);
    }
    const auto r = RunAsNobody(
        binary,
        {"-ifLiveCapture=false", "-fname=x", "-maxNumPackets=" + std::to_string(kFirstCheckpoint)},
        dir_);
    if (!r) {
      GTEST_SKIP() << "cannot run the binary as nobody in " << dir_
                   << ": a directory above it is closed to other users (TMPDIR?)";
    }
    if (c.saved) {
      EXPECT_EQ(r->status, 0) << r->err;
      EXPECT_EQ(MaskTimes(r->err), log);
      EXPECT_EQ(testsupport::ReadFile(Csv()), csv);
    } else {
      EXPECT_EQ(r->status, 1);
      EXPECT_EQ(MaskTimes(r->err),
                ReportsThenFatal(
                    "Cannot create fileopen flowOutput/x_flow_stats.csv: permission denied"));
      EXPECT_EQ(testsupport::ReadFile(Csv()), "previous run\n");
    }
    struct stat st {};
    ASSERT_EQ(::stat(Csv().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.fileMode);
    EXPECT_EQ(st.st_uid, c.fileOfNobody ? nobody->first : 0u);
    EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
  }
}

// The rewrite keeps the permission bits of the file it replaces (and its owner, for root),
// and replaces whatever else stands at the path, a link included, without opening it: the
// link's target stays as it was.
TEST_F(CheckpointRun, RewriteKeepsModeAndReplacesLinks) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  WritePadded(Pcap(), ReadPcap(kData + "/bgp-4byte-asn.pcap"), kFirstCheckpoint, true);
  const std::string csv = testsupport::ReadFile(kData + "/bgp-4byte-asn.csv");
  fs::create_directory(dir_ + "/flowOutput");

  testsupport::WriteFile(Csv(), "previous run\n");
  ASSERT_EQ(::chmod(Csv().c_str(), 0600), 0);
  const auto nobody = Nobody();
  const bool root = ::geteuid() == 0 && nobody.has_value();
  if (root) {
    ASSERT_EQ(::chown(Csv().c_str(), nobody->first, nobody->second), 0);
  }
  testsupport::RunResult r = Run(kFirstCheckpoint);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::ReadFile(Csv()), csv);
  struct stat st {};
  ASSERT_EQ(::lstat(Csv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, nobody->first);
  }
  EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});

  // Links planted at the path: to a file of someone else, to a directory, to a FIFO.
  testsupport::WriteFile(dir_ + "/victim", "not the analyser's\n");
  fs::create_directory(dir_ + "/victimDir");
  ASSERT_EQ(::mkfifo((dir_ + "/victimFifo").c_str(), 0666), 0);
  for (const char* target : {"../victim", "../victimDir", "../victimFifo"}) {
    SCOPED_TRACE(target);
    fs::remove(Csv());
    fs::create_symlink(target, Csv());
    r = Run(kFirstCheckpoint);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(::lstat(Csv().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(testsupport::ReadFile(Csv()), csv);
    EXPECT_EQ(OutputEntries(), std::vector<std::string>{"x_flow_stats.csv"});
  }
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/victim"), "not the analyser's\n");
  EXPECT_TRUE(fs::is_empty(dir_ + "/victimDir"));
}

// A capture name as long as a file name allows for the statistics file (255 bytes with the
// "_flow_stats.csv" suffix): no longer name is needed on the way.
TEST_F(CheckpointRun, LongCaptureName) {
  if (Regenerating()) GTEST_SKIP();
  InstallModel(dir_);
  const std::string fname(240, 'n');
  WritePadded(dir_ + "/packets/" + fname + ".pcap", ReadPcap(kData + "/bgp-4byte-asn.pcap"),
              kFirstCheckpoint, true);
  const testsupport::RunResult r = testsupport::RunBinary(
      {"-ifLiveCapture=false", "-fname=" + fname, "-maxNumPackets=100000"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(MaskTimes(r.err), testsupport::ReadFile(kData + "/bgp-4byte-asn.log"));
  EXPECT_EQ(testsupport::ReadFile(dir_ + "/flowOutput/" + fname + "_flow_stats.csv"),
            testsupport::ReadFile(kData + "/bgp-4byte-asn.csv"));
  EXPECT_EQ(OutputEntries(), std::vector<std::string>{fname + "_flow_stats.csv"});
}

}  // namespace
