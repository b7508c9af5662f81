// The in-place parser of classic captures against libpcap: crafted files of both byte orders
// and resolutions, odd snap lengths and captured lengths, cut ends, read at several read
// sizes; the real captures of tests/data/pcaps; a read error from the kernel. Each file is
// read twice, through the parser (with libpcap taking over where it stops) and through
// libpcap alone, as a regular file and written into a pipe: the packets (header values and
// bytes), the end and its text must agree.
#include "capture/classicFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/support.h"

namespace {

// A record as it lies in the file: header fields as written, then data (which may be
// shorter or longer than caplen says).
struct RawRecord {
  uint32_t sec = 1700000000;
  uint32_t frac = 0;
  uint32_t caplen = 0;
  uint32_t len = 0;
  std::string data;
};

struct FileHeader {
  uint32_t magic = 0xa1b2c3d4;
  bool bigEndian = false;
  uint16_t major = 2;
  uint16_t minor = 4;
  uint32_t snaplen = 262144;
  uint32_t linkType = 1;
};

void Put(std::string& out, uint64_t v, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
    out.push_back(static_cast<char>(v >> shift));
  }
}

std::string FileBytes(const FileHeader& h, const std::vector<RawRecord>& records) {
  std::string f;
  Put(f, h.magic, 4, h.bigEndian);
  Put(f, h.major, 2, h.bigEndian);
  Put(f, h.minor, 2, h.bigEndian);
  Put(f, 0, 4, h.bigEndian);
  Put(f, 0, 4, h.bigEndian);
  Put(f, h.snaplen, 4, h.bigEndian);
  Put(f, h.linkType, 4, h.bigEndian);
  for (const RawRecord& r : records) {
    Put(f, r.sec, 4, h.bigEndian);
    Put(f, r.frac, 4, h.bigEndian);
    Put(f, r.caplen, 4, h.bigEndian);
    Put(f, r.len, 4, h.bigEndian);
    f += r.data;
  }
  return f;
}

// A record whose data is n bytes (a pattern that differs per record), caplen and len n.
RawRecord Frame(size_t n, uint32_t seed) {
  RawRecord r;
  r.frac = seed * 7919;
  r.caplen = r.len = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) r.data.push_back(static_cast<char>(seed * 31 + i));
  return r;
}

// count records of size bytes or a few less.
std::vector<RawRecord> Frames(size_t count, size_t size) {
  std::vector<RawRecord> v;
  for (size_t i = 0; i < count; ++i) v.push_back(Frame(size - i % 5, static_cast<uint32_t>(i)));
  return v;
}

// What a reading of a file gave: every packet, how it ended, the text of an error.
struct Reading {
  std::vector<std::tuple<int64_t, int64_t, uint32_t, uint32_t, std::string>> packets;
  int end = 0;
  std::string error;
  uint64_t inPlace = 0;
};

Reading Read(pcap_t* p, bool inPlace, size_t readBlock) {
  Reading out;
  capture::PacketSource source;
  std::optional<capture::ClassicLayout> layout;
  if (inPlace) {
    layout = capture::ClassicLayoutOf(p);
    if (!layout) layout = capture::ClassicStreamLayoutOf(p);
  }
  source.Open(p, layout, readBlock);
  capture::RawFrame packet;
  for (int i = 0; i < 100000; ++i) {  // a bound in case a reading never ends
    out.end = source.Next(packet);
    if (out.end != 1) break;
    out.packets.emplace_back(
        packet.sec, packet.frac, packet.capturedLength, packet.wireLength,
        std::string(reinterpret_cast<const char*>(packet.bytes), packet.capturedLength));
  }
  if (out.end == PCAP_ERROR) out.error = source.ErrorText();
  out.inPlace = source.ParsedInPlace();
  return out;
}

// How a reading gets the capture: the file opened by path, or its bytes written into a pipe.
enum class Via { File, Pipe };

// A handle on the capture, and what has to end with it (the pipe's writer).
struct Opened {
  pcap_t* handle = nullptr;
  std::thread writer;
  void Close() {
    if (handle != nullptr) pcap_close(handle);  // the writer of a reading left early fails
    handle = nullptr;
    if (writer.joinable()) writer.join();
  }
};

// firstWrite: the pipe's writer writes these bytes first and waits until they have been read
// (0: everything at once).
Opened Open(const std::string& path, int precision, Via via = Via::File, size_t firstWrite = 0) {
  Opened out;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  if (via == Via::File) {
    out.handle = pcap_open_offline_with_tstamp_precision(path.c_str(), precision, errbuf);
    EXPECT_NE(out.handle, nullptr) << path << ": " << errbuf;
    return out;
  }
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return out;
  }
  out.writer = std::thread([bytes = testsupport::ReadFile(path), fd = fds[1], firstWrite] {
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t want = at == 0 && firstWrite > 0 ? firstWrite : bytes.size() - at;
      const ssize_t n = write(fd, bytes.data() + at, want);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
      for (int queued = 1; at == firstWrite && queued > 0;) {
        if (ioctl(fd, FIONREAD, &queued) != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    close(fd);
  });
  FILE* file = fdopen(fds[0], "rb");
  out.handle = pcap_fopen_offline_with_tstamp_precision(file, precision, errbuf);
  EXPECT_NE(out.handle, nullptr) << path << " through a pipe: " << errbuf;
  if (out.handle == nullptr) {
    fclose(file);
    out.writer.join();
  }
  return out;
}

// Reads the file through libpcap alone and through the parser at each read size, at both
// precisions, by path or through a pipe; checks they agree and returns the parser's count of
// packets in place (-1 when the file does not open).
int64_t CompareReadings(const std::string& path, std::vector<size_t> readBlocks = {},
                        Via via = Via::File, size_t firstWrite = 0) {
  if (readBlocks.empty()) readBlocks = {capture::kDefaultReadBlock, 1, 7, 64, 1500};
  int64_t inPlace = -1;
  for (int precision : {PCAP_TSTAMP_PRECISION_MICRO, PCAP_TSTAMP_PRECISION_NANO}) {
    Opened reference = Open(path, precision, via, firstWrite);
    if (reference.handle == nullptr) return -1;
    const Reading expected = Read(reference.handle, false, 0);
    reference.Close();
    EXPECT_EQ(expected.inPlace, 0u);
    for (size_t block : readBlocks) {
      SCOPED_TRACE("precision " + std::to_string(precision) + ", reads of " +
                   std::to_string(block) + (via == Via::Pipe ? ", through a pipe" : ""));
      Opened p = Open(path, precision, via, firstWrite);
      if (p.handle == nullptr) return -1;
      const Reading got = Read(p.handle, true, block);
      p.Close();
      EXPECT_EQ(got.packets.size(), expected.packets.size());
      for (size_t i = 0; i < got.packets.size() && i < expected.packets.size(); ++i) {
        EXPECT_EQ(got.packets[i], expected.packets[i]) << "packet " << i;
      }
      EXPECT_EQ(got.end, expected.end);
      EXPECT_EQ(got.error, expected.error);
      if (inPlace >= 0) {
        EXPECT_EQ(static_cast<int64_t>(got.inPlace), inPlace);
      }
      inPlace = static_cast<int64_t>(got.inPlace);
    }
  }
  return inPlace;
}

// Times that libpcap widens differently by byte order (signed or not), fractions beyond a
// second, both resolutions and byte orders; odd snap and captured lengths; records cut by the
// end of the file; the variants left to libpcap. inPlace: the packets the parser reads itself
// before libpcap takes over.
TEST(ClassicFile, CraftedFilesReadAsLibpcapReadsThem) {
  const auto odd = [] {
    std::vector<RawRecord> v = Frames(3, 60);
    v[0].sec = 0xffffffff;  // -1 or 4294967295
    v[0].frac = 0x80000000;
    v[1].sec = 0;
    v[1].frac = 999999999;
    v[2].frac = 0xfffffc17;  // -1001 or 4294966295
    v[2].len = 10;           // caplen above len
    v.push_back(Frame(0, 9));
    return v;
  }();
  const auto many = Frames(900, 1400);  // about 1.3 MB: frames across the 1 MiB reads
  const auto with = [](std::vector<RawRecord> v, size_t at, uint32_t caplen, std::string data) {
    v[at].caplen = caplen;
    v[at].data = std::move(data);
    return v;
  };
  FileHeader le;
  FileHeader be;
  be.bigEndian = true;
  FileHeader leNano;
  leNano.magic = 0xa1b23c4d;
  FileHeader beNano = leNano;
  beNano.bigEndian = true;
  const auto snap = [](FileHeader h, uint32_t snaplen, uint32_t linkType = 1) {
    h.snaplen = snaplen;
    h.linkType = linkType;
    return h;
  };
  const auto version = [](FileHeader h, uint16_t major, uint16_t minor) {
    h.major = major;
    h.minor = minor;
    return h;
  };
  FileHeader modified;
  modified.magic = 0xa1b2cd34;
  const std::string big(300000, 'b');
  const struct {
    const char* name;
    FileHeader header;
    std::vector<RawRecord> records;
    int64_t inPlace;
    size_t cut = 0;  // bytes cut off the end of the file
  } cases[] = {
      {"little-endian, microseconds", le, odd, 4},
      {"big-endian, microseconds", be, odd, 4},
      {"little-endian, nanoseconds", leNano, odd, 4},
      {"big-endian, nanoseconds", beNano, odd, 4},
      {"nothing after the header", le, {}, 0},
      {"frames across the reads", le, many, 900},
      {"frames across the reads, big-endian", be, many, 900},
      {"snap length 0 (libpcap's largest)", snap(le, 0), Frames(3, 1500), 3},
      {"snap length above INT_MAX", snap(be, 0x80000000), Frames(3, 1500), 3},
      {"caplen at the snap length, then above it", snap(le, 64),
       with(Frames(5, 64), 2, 70, std::string(70, 'x')), 2},
      {"caplen above libpcap's largest", snap(le, 0x7fffffff),
       with(Frames(3, 60), 1, 262145, big.substr(0, 262145)), 1},
      {"caplen at libpcap's largest", snap(le, 0),
       with(Frames(3, 60), 1, 262144, big.substr(0, 262144)), 3},
      {"caplen 0xffffffff", le, with(Frames(3, 60), 2, 0xffffffff, ""), 2},
      {"a link type with larger records (D-Bus)", snap(le, 0, 231),
       with(Frames(4, 60), 1, 300000, big), 1},
      {"record header cut", le, Frames(4, 60), 3, 57 + 5},
      {"frame cut", le, Frames(4, 60), 3, 20},
      {"frame cut, big-endian", be, Frames(4, 60), 3, 1},
      {"frame cut to nothing", le, Frames(4, 60), 3, 57},
      {"Linux cooked, this byte order", snap(le, 65535, 113), Frames(3, 40), 3},
      {"Linux cooked, other byte order (libpcap swaps)", snap(be, 65535, 113), Frames(3, 40), 0},
      {"USB memory-mapped (libpcap mends lengths)", snap(le, 65535, 220), Frames(3, 80), 0},
      {"version 2.3 (lengths may be interchanged)", version(le, 2, 3),
       with(Frames(3, 60), 0, 60, std::string(60, 'y')), 0},
      {"version 543.0", version(be, 543, 0), Frames(3, 60), 0},
      {"modified format", modified, Frames(3, 60), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testsupport::MakeTempDir();
    const std::string path = dir + "/in.pcap";
    std::string bytes = FileBytes(c.header, c.records);
    bytes.resize(bytes.size() - c.cut);
    testsupport::WriteFile(path, bytes);
    EXPECT_EQ(CompareReadings(path), c.inPlace);
    EXPECT_EQ(CompareReadings(path, {}, Via::Pipe), c.inPlace);
  }
}

// A stream whose first read held less than the file header: the header is no longer in the
// stream's buffer, and libpcap reads the whole stream as before. Nothing after the header, or
// only part of a record: the stream's end and its text are libpcap's.
TEST(ClassicFile, StreamsReadAsLibpcapReadsThem) {
  const struct {
    const char* name;
    std::string bytes;
    size_t firstWrite;
    int64_t inPlace;
  } cases[] = {
      {"header in two writes", FileBytes({}, Frames(30, 100)), 10, 0},
      {"header, then the records", FileBytes({}, Frames(30, 100)), 24, 30},
      {"header and part of a record header", FileBytes({}, Frames(30, 100)), 31, 30},
      {"only the header", FileBytes({}, {}), 0, 0},
      {"a record header cut", FileBytes({}, Frames(1, 100)).substr(0, 24 + 9), 0, 0},
      {"a frame cut", FileBytes({}, Frames(1, 100)).substr(0, 24 + 16 + 99), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testsupport::MakeTempDir() + "/in.pcap";
    testsupport::WriteFile(path, c.bytes);
    EXPECT_EQ(CompareReadings(path, {capture::kDefaultReadBlock, 5}, Via::Pipe, c.firstWrite),
              c.inPlace);
  }
}

// Every real capture of the tests, classic or pcapng, many of them cut or malformed (and those
// of the directory FLOWANALYZER_MORE_CAPTURES names, if set).
TEST(ClassicFile, RealCapturesReadAsLibpcapReadsThem) {
  std::vector<std::string> dirs = {std::string(FLOWANALYZER_TEST_DATA) + "/pcaps"};
  if (const char* more = std::getenv("FLOWANALYZER_MORE_CAPTURES")) dirs.push_back(more);
  int classic = 0;
  for (const std::string& dir : dirs) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      const auto ext = entry.path().extension();
      if (ext != ".pcap" && ext != ".pcapng" && ext != ".cap") continue;
      SCOPED_TRACE(entry.path().string());
      if (CompareReadings(entry.path().string(), {capture::kDefaultReadBlock, 13}) > 0) ++classic;
      CompareReadings(entry.path().string(), {capture::kDefaultReadBlock, 13}, Via::Pipe);
    }
  }
  EXPECT_GT(classic, 20);
}

// A read that fails in the kernel (EIO: the file is this process's memory, read where
// nothing is mapped): the packets before the fault, then libpcap's own error text.
TEST(ClassicFile, ReadErrorGivesLibpcapsText) {
  const long page = sysconf(_SC_PAGESIZE);
  auto* area = static_cast<uint8_t*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(munmap(area + 2 * page, page), 0);  // the file ends in a fault after two pages
  const std::string bytes = FileBytes({}, Frames(200, 60));
  ASSERT_GT(bytes.size(), 2u * page);
  std::memcpy(area, bytes.data(), 2 * page);

  Reading readings[2];
  for (bool inPlace : {false, true}) {
    FILE* file = std::fopen("/proc/self/mem", "rb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fseeko(file, static_cast<off_t>(reinterpret_cast<uintptr_t>(area)), SEEK_SET), 0);
    char errbuf[PCAP_ERRBUF_SIZE] = {};
    pcap_t* p = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_NANO, errbuf);
    ASSERT_NE(p, nullptr) << errbuf;
    if (inPlace) {
      ASSERT_TRUE(capture::ClassicLayoutOf(p).has_value());
    }
    if (!inPlace) {
      EXPECT_FALSE(capture::ClassicStreamLayoutOf(p).has_value());  // a regular file
    }
    readings[inPlace] = Read(p, inPlace, capture::kDefaultReadBlock);
    pcap_close(p);  // closes the file
  }
  munmap(area, 2 * page);
  EXPECT_EQ(readings[1].packets, readings[0].packets);
  EXPECT_GT(readings[1].inPlace, 50u);
  EXPECT_EQ(readings[1].end, PCAP_ERROR);
  EXPECT_EQ(readings[0].error, "error reading dump file: Input/output error");
  EXPECT_EQ(readings[1].error, readings[0].error);
}

}  // namespace
