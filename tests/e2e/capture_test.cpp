// The capture front end through the real binary: start-up lines, the end of a run at the end
// of the file or at the target count, capture files that cannot be opened, and live mode on a
// machine without the interface "wlp3s0" (and without a route, in a network namespace).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::MaskTimes;
using testsupport::PcapRecord;
using testsupport::StartLines;

constexpr char kTarget[] = "time=T level=info msg=\"Target number packets reached.\"\n";

// The start lines up to "Start Main method", where a failed probe of the local address ends
// a live run.
std::string ProbeLines(int64_t target) {
  std::vector<std::string> messages = testsupport::StartMessages(target, true);
  messages.pop_back();
  std::string lines;
  for (const std::string& m : messages) lines += testsupport::InfoLine(m);
  return lines;
}

// n packets: TCP both ways between two hosts with ARP frames in between (no packet of them
// makes the analyser log anything before a checkpoint).
std::vector<PcapRecord> Packets(int n) {
  const auto out = testsupport::EthIPv4Tcp("192.0.2.1", "198.51.100.7", 40000, 443, 10);
  const auto back = testsupport::EthIPv4Tcp("198.51.100.7", "192.0.2.1", 443, 40000, 200);
  const auto arp = testsupport::EthArp();
  std::vector<PcapRecord> records;
  for (int i = 0; i < n; ++i) {
    records.push_back({1700000000 + i / 1000, (i % 1000) * 1000,
                       i % 3 == 0   ? out
                       : i % 3 == 1 ? back
                                    : arp,
                       0});
  }
  return records;
}

std::string WorkDir() {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  return dir;
}

// File mode: the run ends at the end of the file, or at the target count (the packets still
// queued are dropped); the target line only when the count is reached.
TEST(E2eCapture, FileRunEndsAtTheEndOrAtTheTarget) {
  const struct {
    int packets;
    std::string target;  // as given
    std::string shown;   // as logged
    bool reached;
  } cases[] = {
      {5, "3", "3", true},
      {5, "5", "5", true},  // the last packet reaches it: the end of the file ends the run
      {5, "6", "6", false},
      {5, "0", "0", false},
      {5, "-1", "-1", false},
      {20, "0x10", "16", true},
      {1, "1", "1", true},
      {0, "1", "1", false},    // a file without packets
      {5000, "7", "7", true},  // the reader waits on a full ring when the stop comes
      {5000, "0", "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.packets) + " packets, target " + c.target);
    const std::string dir = WorkDir();
    testsupport::WritePcap(dir + "/packets/run.pcap", Packets(c.packets));
    const auto r = testsupport::RunBinary(
        {"-ifLiveCapture=false", "-fname=run", "-maxNumPackets=" + c.target}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimes(r.err), StartLines(std::stoll(c.shown)) + (c.reached ? kTarget : ""));
    EXPECT_TRUE(testsupport::Exists(dir + "/flowOutput"));  // the analyser started
    EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput/run_flow_stats.csv"));
  }
}

// Every savefile format libpcap reads is accepted: pcapng, and classic pcap at microsecond
// and nanosecond resolution, little- and big-endian.
TEST(E2eCapture, EveryCaptureFileFormat) {
  const std::string dir = WorkDir();
  const auto records = Packets(9);
  testsupport::WritePcap(dir + "/packets/us.pcap", records, 1, false);
  testsupport::WritePcap(dir + "/packets/ns.pcap", records, 1, true);
  // The same packets big-endian: every header field byte-swapped.
  std::string le = testsupport::ReadFile(dir + "/packets/us.pcap");
  std::string be = le;
  auto swap32 = [&](size_t at) {
    std::swap(be[at], be[at + 3]), std::swap(be[at + 1], be[at + 2]);
  };
  auto swap16 = [&](size_t at) { std::swap(be[at], be[at + 1]); };
  swap32(0), swap16(4), swap16(6), swap32(8), swap32(12), swap32(16), swap32(20);
  for (size_t at = 24; at + 16 <= be.size();) {
    uint32_t caplen = 0;
    std::memcpy(&caplen, le.data() + at + 8, 4);
    for (size_t f = 0; f < 16; f += 4) swap32(at + f);
    at += 16 + caplen;
  }
  testsupport::WriteFile(dir + "/packets/be.pcap", be);
  // pcapng: section header, one Ethernet interface, enhanced packet blocks.
  std::string ng;
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) ng.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(0x0A0D0D0A, 4), put(28, 4), put(0x1A2B3C4D, 4), put(1, 2), put(0, 2), put(~0ull, 8),
      put(28, 4);
  put(1, 4), put(20, 4), put(1, 2), put(0, 2), put(262144, 4), put(20, 4);
  for (const auto& r : records) {
    const uint64_t us = static_cast<uint64_t>(r.sec) * 1000000 + static_cast<uint64_t>(r.frac);
    const size_t padded = (r.bytes.size() + 3) / 4 * 4;
    put(6, 4), put(32 + padded, 4), put(0, 4), put(us >> 32, 4), put(us & 0xffffffff, 4);
    put(r.bytes.size(), 4), put(r.bytes.size(), 4);
    ng.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    ng.append(padded - r.bytes.size(), '\0');
    put(32 + padded, 4);
  }
  testsupport::WriteFile(dir + "/packets/ng.pcap", ng);

  for (const std::string name : {"us", "ns", "be", "ng"}) {
    SCOPED_TRACE(name);
    const auto r =
        testsupport::RunBinary({"-ifLiveCapture=false", "-fname=" + name, "-maxNumPackets=9"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(MaskTimes(r.err), StartLines(9) + kTarget);
  }
}

// A capture file that cannot be opened: the four lines, then libpcap's text as a plain fatal
// line, status 1; no analyser starts, so no output directory is made.
TEST(E2eCapture, CaptureFileThatCannotBeOpened) {
  const struct {
    const char* name;
    std::string content;  // empty: no file
    std::string fatal;
  } cases[] = {
      {"missing", "", "packets/missing.pcap: No such file or directory"},
      {"garbage", "this is not a capture file at all\n", "unknown file format"},
      {"short", "\xd4\xc3\xb2\xa1\x02",
       "truncated dump file; tried to read 24 file header bytes, only got 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = WorkDir();
    if (!c.content.empty()) testsupport::WriteFile(dir + "/packets/" + c.name + ".pcap", c.content);
    const auto r = testsupport::RunBinary(
        {"-ifLiveCapture=false", std::string("-fname=") + c.name, "-maxNumPackets=0"}, dir);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimes(r.err), StartLines(0) + "FATAL T " + c.fatal + "\n");
    EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput"));
  }
}

// A capture file that cannot be read to its end (a record cut short, a corrupt record
// header): every packet before the fault is analysed (here: the target is reached within
// them when it is low enough), then the run ends with libpcap's reason as a plain fatal line
// and status 1 — at once, not by retrying its way through the rest of the file.
TEST(E2eCapture, CaptureFileThatCannotBeReadToItsEnd) {
  const std::string dir = WorkDir();
  testsupport::WritePcap(dir + "/packets/whole.pcap", Packets(6));
  const std::string whole = testsupport::ReadFile(dir + "/packets/whole.pcap");
  // Cut in the data of the last record (a 60-byte ARP frame).
  testsupport::WriteFile(dir + "/packets/cut.pcap", whole.substr(0, whole.size() - 10));
  // The third record header claims 4 GiB, followed by garbage and a good record.
  std::vector<PcapRecord> head = Packets(2);
  testsupport::WritePcap(dir + "/packets/corrupt.pcap", head);
  std::string corrupt = testsupport::ReadFile(dir + "/packets/corrupt.pcap");
  const char bogus[16] = {0,      0,      0,      0,      0,      0,      0,      0,
                          '\xf0', '\xff', '\xff', '\xff', '\xf0', '\xff', '\xff', '\xff'};
  corrupt.append(bogus, sizeof bogus);
  corrupt.append(64000, '\xff');
  corrupt.append(whole.substr(24, 16 + 64));
  testsupport::WriteFile(dir + "/packets/corrupt.pcap", corrupt);

  const struct {
    const char* name;
    const char* target;
    std::string tail;  // after the start-up lines
  } cases[] = {
      {"cut", "0",
       "FATAL T read packets/cut.pcap: truncated dump file; tried to read 60 captured "
       "bytes, only got 50\n"},
      {"cut", "5", kTarget},
      {"corrupt", "0",
       "FATAL T read packets/corrupt.pcap: invalid packet capture length 4294967280, "
       "bigger than snaplen of 262144\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.target);
    const auto r = testsupport::RunBinary({"-ifLiveCapture=false", std::string("-fname=") + c.name,
                                           std::string("-maxNumPackets=") + c.target},
                                          dir, "UTC", 20);
    EXPECT_EQ(r.status, std::string(c.target) == "0" ? 1 : 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimes(r.err), StartLines(std::stoll(c.target)) + c.tail);
  }
}

// Live mode here: the probe runs, "Live capture of packets." follows, then the open's fatal
// line (no interface "wlp3s0"); where no route exists, the probe's fatal line comes instead,
// right after the first three lines.
TEST(E2eCapture, LiveModeWithoutTheInterface) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"-ifLocalIPKnown=false", "-localIP=192.0.2.99"}}) {
    const std::string dir = WorkDir();
    const auto r = testsupport::RunBinary(args, dir, "UTC", 20);
    if (r.status == 0 || r.status == 128 + SIGKILL) {
      GTEST_SKIP() << "this machine captures on an interface wlp3s0";
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string err = MaskTimes(r.err);
    const std::string open = StartLines(42, true);
    const std::string probe = ProbeLines(42);
    if (err.substr(0, open.size()) == open) {
      EXPECT_TRUE(std::regex_match(err.substr(open.size()), std::regex(R"(FATAL T wlp3s0: .+\n)")))
          << err;
    } else {
      ASSERT_EQ(err.substr(0, probe.size()), probe) << err;
      EXPECT_TRUE(std::regex_match(err.substr(probe.size()),
                                   std::regex(R"(FATAL T dial udp 198\.51\.100\.1:80: .+\n)")))
          << err;
    }
    EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput"));
  }
}

// The binary run in a network namespace of its own (only a loopback interface, down, and no
// route), or nothing when this process may not make one.
std::optional<testsupport::RunResult> RunWithoutNetwork(const std::vector<std::string>& args,
                                                        const std::string& cwd) {
  if (testsupport::Run({{"unshare", "--net", "true"}}).status != 0) return std::nullopt;
  testsupport::Command command = testsupport::BinaryCommand(args, cwd);
  command.argv.insert(command.argv.begin(), {"unshare", "--net"});
  return testsupport::Run(command, 60);
}

// Without a route the probe fails before the open's result is looked at: its fatal line names
// the operation, the network kind, the address dialled and the system's reason.
TEST(E2eCapture, LiveModeWithoutARoute) {
  const std::string dir = WorkDir();
  const std::optional<testsupport::RunResult> run = RunWithoutNetwork({"-maxNumPackets=7"}, dir);
  if (!run) GTEST_SKIP() << "no network namespace can be made here";
  const testsupport::RunResult& r = *run;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(MaskTimes(r.err),
            ProbeLines(7) + "FATAL T dial udp 198.51.100.1:80: connect: network is unreachable\n");
  EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput"));
}

}  // namespace
