// The capture front end through the real binary: start-up lines, the end of a run at the end
// of the file or at the target count, capture files that cannot be opened or read to their
// end, the same captures through a named pipe, and live mode on a machine without the
// interface "wlp3s0" (and without a route, in a network namespace).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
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

// Runs the binary in file mode on dir/packets/NAME.pcap made a named pipe, into which a
// writer puts content (and stops at a closed reader or after 60 s without one).
testsupport::RunResult RunOnPipe(const std::string& dir, const std::string& name,
                                 const std::string& content, std::vector<std::string> args) {
  const std::string fifo = dir + "/packets/" + name + ".pcap";
  std::remove(fifo.c_str());
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  signal(SIGPIPE, SIG_IGN);
  auto writer = std::async(std::launch::async, [&] {
    int fd = -1;
    for (int i = 0; i < 60000 && fd < 0; ++i) {  // no reader yet: ENXIO
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    for (size_t at = 0; at < content.size();) {
      const ssize_t n = write(fd, content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  args.insert(args.begin(), {"-ifLiveCapture=false", "-fname=" + name});
  testsupport::RunResult r = testsupport::RunBinary(args, dir, "UTC", 60);
  writer.get();
  std::remove(fifo.c_str());
  return r;
}

// A capture through a named pipe (as the front door feeds the analyser) gives the same run
// as the same bytes in a regular file: the log, the CSV, the status; also when it cannot be
// opened or read to its end, with libpcap's texts.
TEST(E2eCapture, CaptureThroughAPipeRunsAsTheFile) {
  const std::string dir = WorkDir();
  const std::string run = dir + "/packets/run.pcap";
  testsupport::WritePcap(run, Packets(6));
  const std::string whole = testsupport::ReadFile(run);
  testsupport::WritePcap(run, Packets(6), 1, true);
  const std::string nano = testsupport::ReadFile(run);
  std::vector<PcapRecord> over = Packets(6);
  over[2].bytes.resize(700);  // above the snap length: libpcap cuts it and goes on
  testsupport::WritePcap(run, over, 1, false, 600);
  const std::string overSnaplen = testsupport::ReadFile(run);
  std::string corrupt = whole.substr(0, 24 + 16 + 64);  // the file header, the first record
  const char bogus[16] = {0,      0,      0,      0,      0,      0,      0,      0,
                          '\xf0', '\xff', '\xff', '\xff', '\xf0', '\xff', '\xff', '\xff'};
  corrupt.append(bogus, sizeof bogus);
  corrupt.append(64000, '\xff');
  // Flows in both directions and ARP frames up to the first checkpoint (packet 100,000, of
  // a flow).
  std::vector<PcapRecord> many;
  const auto arp = testsupport::EthArp();
  for (int i = 1; i <= 100000; ++i) {
    const auto port = static_cast<uint16_t>(40000 + i % 300);
    many.push_back(
        {1700000000 + i / 1000, (i % 1000) * 1000,
         i % 4 == 0   ? testsupport::EthIPv4Tcp("192.0.2.1", "198.51.100.7", port, 443, i % 90)
         : i % 4 == 1 ? testsupport::EthIPv4Tcp("198.51.100.7", "192.0.2.1", 443, port, i % 700)
         : i % 4 == 2 ? testsupport::EthIPv4Udp("10.0.0.1", "192.0.2.9", port, 53, i % 40)
                      : arp,
         0});
  }
  testsupport::WritePcap(run, many);
  const std::string checkpoint = testsupport::ReadFile(run);
  std::remove(run.c_str());

  const std::string read = "FATAL T read packets/run.pcap: ";
  const struct {
    const char* name;
    std::string content;
    int status;
    std::string tail;  // after the start-up lines; empty: not checked beyond file = pipe
  } cases[] = {
      {"microseconds", whole, 0, ""},
      {"nanoseconds", nano, 0, ""},
      {"above the snap length", overSnaplen, 0, ""},
      {"up to the first checkpoint", checkpoint, 0, ""},
      {"nothing", "", 1,
       "FATAL T truncated dump file; tried to read 4 file header bytes, only got 0\n"},
      {"only the file header", whole.substr(0, 24), 0, ""},
      {"file header cut", whole.substr(0, 10), 1,
       "FATAL T truncated dump file; tried to read 24 file header bytes, only got 6\n"},
      {"not a capture", "this is not a capture file at all\n", 1, "FATAL T unknown file format\n"},
      {"record header cut", whole.substr(0, 24 + 16 + 64 + 7), 1,
       read + "truncated dump file; tried to read 16 header bytes, only got 7\n"},
      {"frame cut", whole.substr(0, whole.size() - 10), 1,
       read + "truncated dump file; tried to read 60 captured bytes, only got 50\n"},
      {"captured length of 4 GiB", corrupt, 1,
       read + "invalid packet capture length 4294967280, bigger than snaplen of 262144\n"},
  };
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"-ifLocalIPKnown=false"},
                                               {"-ifLocalIPKnown=true", "-localIP=192.0.2.1"}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + mode.back());
      std::vector<std::string> args = mode;
      args.push_back("-maxNumPackets=0");
      const std::string csv = dir + "/flowOutput/run_flow_stats.csv";
      std::remove(csv.c_str());
      testsupport::WriteFile(run, c.content);
      const auto file = testsupport::RunBinary(
          [&] {
            std::vector<std::string> a = args;
            a.insert(a.begin(), {"-ifLiveCapture=false", "-fname=run"});
            return a;
          }(),
          dir, "UTC", 60);
      const std::string fileCsv = testsupport::Exists(csv) ? testsupport::ReadFile(csv) : "-";
      std::remove(csv.c_str());
      std::remove(run.c_str());
      const auto pipe = RunOnPipe(dir, "run", c.content, args);
      const std::string pipeCsv = testsupport::Exists(csv) ? testsupport::ReadFile(csv) : "-";
      EXPECT_EQ(pipe.status, c.status);
      EXPECT_EQ(pipe.status, file.status);
      EXPECT_EQ(pipe.out, file.out);
      EXPECT_EQ(MaskTimes(pipe.err), MaskTimes(file.err));
      EXPECT_EQ(pipeCsv, fileCsv);
      if (!c.tail.empty()) {
        EXPECT_EQ(MaskTimes(pipe.err), StartLines(0) + c.tail);
      }
      if (std::string(c.name) == "up to the first checkpoint") {
        EXPECT_NE(pipeCsv, "-");
        EXPECT_GT(pipe.err.size(), 10000u);  // the flow reports
      }
    }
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
