// The reader thread over real libpcap handles: capture files written by the test (classic pcap
// at both resolutions, pcapng at both resolutions, a cut file) and a live handle on loopback.
#include "capture/reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "capture/ring.h"
#include "ringProbe.h"
#include "support/craft.h"
#include "support/support.h"

namespace {

using craft::operator+;

using namespace std::chrono_literals;

constexpr int64_t kSec = 1700000000;
// A bound on how long a step that must happen may take, however loaded the machine.
constexpr auto kPatience = 10s;

TEST(CaptureTime, ScalesAndSaturates) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t sec;
    int64_t frac;
    bool nano;
    int64_t ns;
  } cases[] = {
      {kSec, 123456, false, kSec * 1000000000 + 123456000},
      {kSec, 123456789, true, kSec * 1000000000 + 123456789},
      {0, 0, false, 0},                                 // the epoch is a time, not the zero time
      {kSec, 1000000, false, (kSec + 1) * 1000000000},  // a fraction out of range carries over
      {kSec, 0x80000000, true, kSec * 1000000000 + 0x80000000LL},
      {4294967295, 999999, false, 4294967295LL * 1000000000 + 999999000},
      {-1, 500000, false, -500000000},
      {max / 1000, 0, false, max},  // far beyond year 2262
      {min / 1000, 0, true, min + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::CaptureTime(c.sec, c.frac, c.nano).ns, c.ns)
        << c.sec << " " << c.frac << " " << c.nano;
  }
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

// A pcapng file: section header, one interface (link type, if_tsresol 6 or 9), enhanced
// packet blocks.
void WritePcapng(const std::string& path, const std::vector<testsupport::PcapRecord>& records,
                 uint16_t linkType, bool nanosecond) {
  std::string f;
  PutLE(f, 0x0A0D0D0A, 4);
  PutLE(f, 28, 4);
  PutLE(f, 0x1A2B3C4D, 4);
  PutLE(f, 1, 2);
  PutLE(f, 0, 2);
  PutLE(f, ~uint64_t{0}, 8);
  PutLE(f, 28, 4);

  PutLE(f, 1, 4);
  PutLE(f, 32, 4);
  PutLE(f, linkType, 2);
  PutLE(f, 0, 2);
  PutLE(f, 262144, 4);
  PutLE(f, 9, 2);  // if_tsresol
  PutLE(f, 1, 2);
  f.push_back(static_cast<char>(nanosecond ? 9 : 6));
  f.append(3, '\0');
  PutLE(f, 0, 4);  // end of options
  PutLE(f, 32, 4);

  for (const auto& r : records) {
    const uint64_t units = static_cast<uint64_t>(r.sec) * (nanosecond ? 1000000000 : 1000000) +
                           static_cast<uint64_t>(r.frac);
    const size_t padded = (r.bytes.size() + 3) / 4 * 4;
    const uint32_t total = static_cast<uint32_t>(32 + padded);
    PutLE(f, 6, 4);
    PutLE(f, total, 4);
    PutLE(f, 0, 4);
    PutLE(f, units >> 32, 4);
    PutLE(f, units & 0xffffffff, 4);
    PutLE(f, r.bytes.size(), 4);
    PutLE(f, r.wireLength == 0 ? r.bytes.size() : r.wireLength, 4);
    f.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
    f.append(padded - r.bytes.size(), '\0');
    PutLE(f, total, 4);
  }
  testsupport::WriteFile(path, f);
}

pcap_t* OpenFile(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  EXPECT_NE(p, nullptr) << errbuf;
  return p;
}

// The decoded values of a packet, to compare what the analyser gets with what decoding the
// packet's bytes gives.
auto Values(const capture::DecodedPacket& p) {
  return std::make_tuple(p.capturedLength, p.wireLength, p.time.ns, p.truncated, p.hasIPv4,
                         p.hasTCP, p.hasUDP, p.ipv4.src, p.ipv4.dst, p.ipv4.protocol, p.tcp.src,
                         p.tcp.dst, p.udp.src, p.udp.dst, p.failure.code, p.failure.value,
                         p.failure.bound);
}

// What the reader should hand over for a record of a file of the link type and resolution.
capture::DecodedPacket Expected(const testsupport::PcapRecord& r, int linkType, bool nanosecond) {
  decoder::Layers layers;
  capture::DecodedPacket p;
  const std::vector<uint8_t>& b = r.bytes;
  capture::DecodePacket(b, r.wireLength == 0 ? static_cast<uint32_t>(b.size()) : r.wireLength,
                        capture::CaptureTime(r.sec, r.frac, nanosecond), linkType, layers, p);
  return p;
}

using Received = capture::DecodedPacket;

// What the analyser would see of a file: the packets, the read error that ended them.
struct Delivered {
  std::vector<Received> packets;
  std::string readError;
  uint64_t parsedInPlace = 0;
};

// Runs the reader over the file to its end and collects what the analyser would see.
Delivered Deliver(const std::string& path, capture::ReadOptions options = {}) {
  Delivered out;
  pcap_t* p = OpenFile(path);
  if (p == nullptr) return out;
  capture::Ring ring;
  capture::RingReader packets(ring);
  capture::Reader reader;
  EXPECT_EQ(reader.Start(ring, p, false, options), std::nullopt);
  while (const capture::DecodedPacket* packet = packets.Receive()) out.packets.push_back(*packet);
  reader.Stop();
  out.readError = reader.ReadError();
  out.parsedInPlace = reader.ParsedInPlace();
  pcap_close(p);
  return out;
}

std::vector<Received> ReadAll(const std::string& path) { return Deliver(path).packets; }

std::vector<uint8_t> SllIPv4Udp() {
  return craft::Sll(0x0800) +
         craft::Ip4Udp(5353, 53, craft::Fill(4, 0x11), {.src = "192.0.2.7", .dst = "198.51.100.9"});
}

// Every format libpcap reads gives the same packets: captured and wire length, truncated mark,
// nanosecond times at either resolution, layers decoded from the file's link type.
TEST(Reader, FilesOfEveryFormatAndResolution) {
  const auto tcp = testsupport::EthIPv4Tcp("192.0.2.1", "198.51.100.7", 40000, 443, 10);
  const auto sll = SllIPv4Udp();
  const struct {
    const char* name;
    bool pcapng;
    bool nanosecond;
    uint16_t linkType;
  } cases[] = {
      {"pcap us", false, false, 1},
      {"pcap ns", false, true, 1},
      {"pcapng us", true, false, 1},
      {"pcapng ns", true, true, 1},
      {"pcap ns, Linux SLL", false, true, 113},
  };
  for (const auto& c : cases) {
    const auto& frame = c.linkType == 1 ? tcp : sll;
    const int64_t scale = c.nanosecond ? 1 : 1000;
    const int64_t frac[3] = {0, c.nanosecond ? 999999999 : 999999, c.nanosecond ? 5 : 7};
    std::vector<testsupport::PcapRecord> records;
    for (int i = 0; i < 3; ++i) {
      testsupport::PcapRecord r;
      r.sec = kSec + i;
      r.frac = frac[i];
      r.bytes = frame;
      if (i == 2) {  // the last one cut short by the snap length
        r.bytes.resize(frame.size() - 2);
        r.wireLength = static_cast<uint32_t>(frame.size());
      }
      records.push_back(r);
    }
    const std::string dir = testsupport::MakeTempDir();
    const std::string path = dir + "/in.cap";
    if (c.pcapng) {
      WritePcapng(path, records, c.linkType, c.nanosecond);
    } else {
      testsupport::WritePcap(path, records, c.linkType, c.nanosecond);
    }
    const auto got = ReadAll(path);
    ASSERT_EQ(got.size(), 3u) << c.name;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(std::string(c.name) + " packet " + std::to_string(i));
      EXPECT_EQ(got[i].capturedLength, records[i].bytes.size());
      EXPECT_EQ(got[i].wireLength, frame.size());
      EXPECT_EQ(got[i].truncated, i == 2);
      EXPECT_EQ(got[i].time.ns, (kSec + i) * 1000000000 + frac[i] * scale);
      EXPECT_TRUE(got[i].hasIPv4);
      EXPECT_FALSE(got[i].failure);
      EXPECT_EQ(Values(got[i]), Values(Expected(records[i], c.linkType, c.nanosecond)));
    }
    EXPECT_TRUE(got[0].hasTCP == (c.linkType == 1)) << c.name;
    EXPECT_TRUE(got[0].hasUDP == (c.linkType == 113)) << c.name;
  }
}

// A capture several times the reader's file buffer, packets of many sizes (up to 70,000
// bytes), every one distinct (its source port): all of them arrive whole and in order, from a
// regular file (whose buffer the reader replaces after libpcap has read the file header) and
// from a named pipe (whose buffer it leaves).
TEST(Reader, LargeCaptureArrivesWholeFromFileAndPipe) {
  std::vector<testsupport::PcapRecord> records;
  for (uint32_t i = 0; i < 3000; ++i) {
    auto frame = testsupport::EthIPv4Udp("192.0.2.1", "192.0.2.2", static_cast<uint16_t>(1000 + i),
                                         2000, 30);
    frame.resize(i % 500 == 7 ? 70000 : 60 + (i * 37) % 1500, static_cast<uint8_t>(i));
    for (int b = 0; b < 4; ++b) frame[frame.size() - 1 - b] = static_cast<uint8_t>(i >> (8 * b));
    records.push_back({kSec, static_cast<int64_t>(i), frame, 0});
  }
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WritePcap(dir + "/big.pcap", records, 1, true);
  ASSERT_EQ(mkfifo((dir + "/pipe.pcap").c_str(), 0600), 0);
  const std::string bytes = testsupport::ReadFile(dir + "/big.pcap");
  auto writer = std::async(std::launch::async, [&] {
    testsupport::WriteFile(dir + "/pipe.pcap", bytes);  // blocks until the reader opens it
  });
  for (const char* name : {"big.pcap", "pipe.pcap"}) {
    const auto got = ReadAll(dir + "/" + name);
    ASSERT_EQ(got.size(), records.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(Values(got[i]), Values(Expected(records[i], 1, true))) << name << " packet " << i;
      ASSERT_EQ(got[i].udp.src, 1000 + i) << name << " packet " << i;
      ASSERT_EQ(got[i].time.ns, kSec * 1000000000 + static_cast<int64_t>(i)) << name;
    }
  }
  writer.get();
}

// A capture read from a named pipe whose writer sends a few packets and then waits (keeping
// the pipe open): the analyser, asleep on the empty ring, gets them without a publish batch
// to fill or more packets to come, though the reader parses them in place.
TEST(Reader, PipePacketsArriveWhileTheWriterWaits) {
  const auto frame = testsupport::EthIPv4Udp("192.0.2.1", "192.0.2.2", 1000, 2000, 30);
  std::vector<testsupport::PcapRecord> records(3);
  for (int i = 0; i < 3; ++i) records[i] = {kSec, i, frame, 0};
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WritePcap(dir + "/three.pcap", records, 1, true);
  const std::string bytes = testsupport::ReadFile(dir + "/three.pcap");
  const std::string fifo = dir + "/pipe.pcap";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> release;
  auto writer = std::async(std::launch::async, [&, done = release.get_future()] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) return false;
    const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    done.wait();
    close(fd);
    return whole;
  });
  pcap_t* p = OpenFile(fifo);
  if (p == nullptr) release.set_value();
  ASSERT_NE(p, nullptr);
  capture::Ring ring;
  capture::RingReader packets(ring);
  capture::Reader reader;
  ASSERT_EQ(reader.Start(ring, p, false), std::nullopt);
  auto got = std::async(std::launch::async, [&] {
    std::vector<uint32_t> lengths;
    while (lengths.size() < records.size()) {
      const capture::DecodedPacket* packet = packets.Receive();
      if (packet == nullptr) break;
      lengths.push_back(packet->wireLength);
    }
    return lengths;
  });
  const auto status = got.wait_for(kPatience);
  release.set_value();  // the writer closes the pipe: the stream ends either way
  EXPECT_EQ(status, std::future_status::ready) << "packets held back while the writer waits";
  EXPECT_EQ(got.get(), std::vector<uint32_t>(3, static_cast<uint32_t>(frame.size())));
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(packets.Receive(), nullptr);
  reader.Stop();
  EXPECT_EQ(reader.ReadError(), "");
  EXPECT_EQ(reader.ParsedInPlace(), 3u);  // by the stream parser, whose reads wait
  pcap_close(p);
}

// A file cut in the middle of a packet: the whole packets are delivered and the stream ends
// at once (the read error ends it; the front end reports it).
TEST(Reader, CutFileEndsAfterTheWholePackets) {
  const auto frame = testsupport::EthIPv4Udp("192.0.2.1", "192.0.2.2", 1000, 2000, 30);
  std::vector<testsupport::PcapRecord> records(5);
  for (int i = 0; i < 5; ++i) records[i] = {kSec, i, frame, 0};
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/cut.pcap";
  testsupport::WritePcap(path, records);
  for (size_t cut : {size_t{10}, frame.size() + 3}) {  // in the data, in the record header
    std::string bytes = testsupport::ReadFile(path);
    bytes.resize(bytes.size() - cut);
    testsupport::WriteFile(dir + "/c.pcap", bytes);
    auto got = std::async(std::launch::async, [&] { return ReadAll(dir + "/c.pcap"); });
    ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << cut;
    EXPECT_EQ(got.get().size(), 4u) << cut;
  }
}

// The analyser gets the same packets, every decoded value, and the same read error whether the
// reader parses a classic file in place or leaves it all to libpcap: the real captures of the
// tests (and those of the directory FLOWANALYZER_MORE_CAPTURES names, if set), and crafted
// files whose records go wrong midway (the parser hands over to libpcap there).
TEST(Reader, InPlaceParsingDeliversWhatLibpcapDelivers) {
  std::vector<std::string> paths;
  std::vector<std::string> dirs = {std::string(FLOWANALYZER_TEST_DATA) + "/pcaps"};
  if (const char* more = std::getenv("FLOWANALYZER_MORE_CAPTURES")) dirs.push_back(more);
  for (const std::string& dir : dirs) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
      const auto ext = e.path().extension();
      if (ext == ".pcap" || ext == ".pcapng" || ext == ".cap") paths.push_back(e.path().string());
    }
  }
  const std::string dir = testsupport::MakeTempDir();
  std::vector<testsupport::PcapRecord> records;
  for (int i = 0; i < 40; ++i) {
    auto frame = testsupport::EthIPv4Tcp("192.0.2.1", "198.51.100.7",
                                         static_cast<uint16_t>(40000 + i), 443, i * 13);
    records.push_back({kSec + i, i * 1000, frame, static_cast<uint32_t>(frame.size() + i % 3)});
  }
  testsupport::WritePcap(dir + "/whole.pcap", records, 1, false, 600);
  const std::string whole = testsupport::ReadFile(dir + "/whole.pcap");
  testsupport::WriteFile(dir + "/cut.pcap", whole.substr(0, whole.size() - 100));
  records[25].bytes.resize(700);  // above the snap length: libpcap cuts it and goes on
  testsupport::WritePcap(dir + "/over-snaplen.pcap", records, 1, true, 600);
  for (const char* name : {"whole.pcap", "cut.pcap", "over-snaplen.pcap"}) {
    paths.push_back(dir + "/" + name);
  }

  uint64_t inPlace = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Delivered expected = Deliver(path, {.parseInPlace = false});
    EXPECT_EQ(expected.parsedInPlace, 0u);
    for (size_t block : {capture::kDefaultReadBlock, size_t{100}}) {
      const Delivered got = Deliver(path, {.parseInPlace = true, .readBlock = block});
      ASSERT_EQ(got.packets.size(), expected.packets.size()) << block;
      for (size_t i = 0; i < got.packets.size(); ++i) {
        ASSERT_EQ(Values(got.packets[i]), Values(expected.packets[i])) << block << " packet " << i;
      }
      EXPECT_EQ(got.readError, expected.readError) << block;
      inPlace += got.parsedInPlace;
    }
  }
  EXPECT_EQ(Deliver(dir + "/whole.pcap").parsedInPlace, 40u);
  EXPECT_EQ(Deliver(dir + "/over-snaplen.pcap").parsedInPlace, 25u);
  EXPECT_NE(Deliver(dir + "/cut.pcap").readError, "");
  EXPECT_GT(inPlace, 1000u);
}

// A giant packet passes as its decoded values like any other; once its slot is reused for a
// small packet, nothing of it is left there.
TEST(Reader, GiantPacketLeavesNothingInItsSlot) {
  std::vector<testsupport::PcapRecord> records;
  testsupport::PcapRecord big{kSec, 0, std::vector<uint8_t>(200000, 0x42), 0};
  records.push_back(big);
  const auto small = testsupport::EthArp();
  for (uint32_t i = 0; i < capture::kSlots; ++i) records.push_back({kSec, i + 1, small, 0});
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WritePcap(dir + "/big.pcap", records);

  pcap_t* p = OpenFile(dir + "/big.pcap");
  ASSERT_NE(p, nullptr);
  capture::Ring ring;
  capture::RingReader packets(ring);
  capture::Reader reader;
  ASSERT_EQ(reader.Start(ring, p, false), std::nullopt);
  const capture::DecodedPacket* first = packets.Receive();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->capturedLength, 200000u);
  EXPECT_EQ(first->failure.code, decoder::FailureCode::UnknownEtherType);
  const capture::DecodedPacket* last = nullptr;
  size_t n = 1;
  while (const capture::DecodedPacket* packet = packets.Receive()) {
    last = packet;
    ++n;
  }
  EXPECT_EQ(n, records.size());
  ASSERT_EQ(last, first);  // the slot came round again
  EXPECT_EQ(last->capturedLength, small.size());
  EXPECT_EQ(Values(*last), Values(Expected(records.back(), 1, false)));
  reader.Stop();
  pcap_close(p);
}

// A live reader waiting for traffic (up to 30 s per wait) stops at once when told to.
TEST(Reader, LiveReaderStopsAtOnce) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_live("lo", 1024, 0, 30000, errbuf);
  if (p == nullptr) GTEST_SKIP() << "no live capture here: " << errbuf;
  ASSERT_EQ(pcap_setnonblock(p, 1, errbuf), 0) << errbuf;
  capture::Ring ring;
  capture::RingReader packets(ring);
  capture::Reader reader;
  ASSERT_EQ(reader.Start(ring, p, true), std::nullopt);
  std::this_thread::sleep_for(200ms);  // into its wait for the descriptor
  auto stop = std::async(std::launch::async, [&] { reader.Stop(); });
  EXPECT_EQ(stop.wait_for(5s), std::future_status::ready);
  stop.wait();
  pcap_close(p);
}

// A live handle whose every read fails, as after its interface went away (a dead handle
// gives that without a network): the reader goes on retrying every few milliseconds until it
// is stopped, and never wakes the analyser asleep on the empty ring for it.
TEST(Reader, FailingLiveReadsLeaveTheAnalyserAsleep) {
  pcap_t* p = pcap_open_dead(DLT_EN10MB, 1024);
  ASSERT_NE(p, nullptr);
  capture::Ring ring;
  capture::RingReader packets(ring);
  capture::Reader reader;
  auto got = std::async(std::launch::async, [&] { return packets.Receive(); });
  EXPECT_TRUE(capture::WaitUntil([&] { return capture::RingProbe::AnalyserAsleep(ring); }));
  const uint32_t wakeUps = capture::RingProbe::AnalyserWakeUps(ring);
  ASSERT_EQ(reader.Start(ring, p, true), std::nullopt);
  std::this_thread::sleep_for(200ms);  // some 40 retries
  EXPECT_EQ(capture::RingProbe::AnalyserWakeUps(ring), wakeUps);
  EXPECT_TRUE(capture::RingProbe::AnalyserAsleep(ring));
  EXPECT_EQ(got.wait_for(0ms), std::future_status::timeout);  // no end of the stream either
  reader.Stop();  // the stream ends: the analyser gets nothing
  EXPECT_EQ(got.get(), nullptr);
  pcap_close(p);
}

}  // namespace
