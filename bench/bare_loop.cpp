// bare_loop [--buffer BYTES] [--count N] [--read BLOCK] FILE: reads the packets of a capture
// file with pcap_next_ex and nothing else, the way the analyser opens it (nanosecond
// precision), and prints the packet rate.
//
//   --buffer BYTES  gives the file's stdio stream a buffer of that many bytes before the first
//                   packet (0, the default: the stream keeps stdio's own, one file system block).
//                   The buffer is passed to setvbuf: glibc ignores the size when the pointer is
//                   null.
//   --count N       stops after N packets (0, the default: the whole file).
//   --read BLOCK    without libpcap: read() of BLOCK bytes at a time into one buffer, each
//                   record's header parsed in place and its first byte read (a classic pcap
//                   file of either byte order): the floor of reading the file.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

int Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--buffer BYTES] [--count N] [--read BLOCK] FILE\n", argv0);
  return 2;
}

bool ParseCount(const char* text, uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

void PrintRate(uint64_t packets, uint64_t bytes, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("packets %llu bytes %llu seconds %.6f packets/s %.0f\n",
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              seconds, static_cast<double>(packets) / seconds);
}

// Keeps the reads of the packets' first bytes in the --read loop.
volatile uint64_t gFirstBytes = 0;

uint32_t Load32(const unsigned char* p, bool swapped) {
  uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return swapped ? __builtin_bswap32(v) : v;
}

// The --read loop: returns false (with a message) on a read error or a file that is not a
// classic capture file.
bool ReadBlocks(const char* path, size_t block, uint64_t limit, uint64_t& packets,
                uint64_t& bytes) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return false;
  }
  std::vector<unsigned char> buf(block + 65536 + 16);
  size_t have = 0;
  size_t at = 24;  // the file header
  bool swapped = false;
  bool started = false;
  uint64_t sum = 0;
  for (;;) {
    const ssize_t n = read(fd, buf.data() + have, block);
    if (n < 0) {
      std::perror("read");
      close(fd);
      return false;
    }
    have += static_cast<size_t>(n);
    if (!started && have >= 24) {
      const uint32_t magic = Load32(buf.data(), false);
      swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
      if (!swapped && magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
        std::fprintf(stderr, "%s: not a classic capture file\n", path);
        close(fd);
        return false;
      }
      started = true;
    }
    while (started && at + 16 <= have && (limit == 0 || packets < limit)) {
      const uint32_t caplen = Load32(buf.data() + at + 8, swapped);
      if (at + 16 + caplen > have) break;
      ++packets;
      bytes += caplen;
      if (caplen > 0) sum += buf[at + 16];
      at += 16 + caplen;
    }
    if (n == 0 || (limit != 0 && packets >= limit)) break;
    // The unparsed tail moves to the front; the buffer keeps room for a whole block after it.
    std::memmove(buf.data(), buf.data() + at, have - at);
    have -= at;
    at = 0;
    if (buf.size() < have + block) buf.resize(have + block);
  }
  close(fd);
  gFirstBytes = sum;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bufferBytes = 0;
  uint64_t limit = 0;
  uint64_t readBlock = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc) {
      if (!ParseCount(argv[++i], bufferBytes)) return Usage(argv[0]);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      if (!ParseCount(argv[++i], limit)) return Usage(argv[0]);
    } else if (std::strcmp(argv[i], "--read") == 0 && i + 1 < argc) {
      if (!ParseCount(argv[++i], readBlock) || readBlock == 0) return Usage(argv[0]);
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (path == nullptr) return Usage(argv[0]);
  auto start = std::chrono::steady_clock::now();
  uint64_t packets = 0;
  uint64_t bytes = 0;
  if (readBlock > 0) {
    if (!ReadBlocks(path, readBlock, limit, packets, bytes)) return 1;
    PrintRate(packets, bytes, start);
    return 0;
  }
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline_with_tstamp_precision(path, PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  std::unique_ptr<char[]> buffer;
  if (bufferBytes > 0) {
    buffer.reset(new char[bufferBytes]);
    if (setvbuf(pcap_file(p), buffer.get(), _IOFBF, bufferBytes) != 0) {
      std::fprintf(stderr, "setvbuf of %llu bytes failed\n",
                   static_cast<unsigned long long>(bufferBytes));
      return 1;
    }
  }
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((limit == 0 || packets < limit) && (rc = pcap_next_ex(p, &hdr, &data)) >= 0) {
    if (rc == 1) {
      ++packets;
      bytes += hdr->caplen;
    }
  }
  // The stream must not keep the buffer past its lifetime.
  if (buffer != nullptr) setvbuf(pcap_file(p), nullptr, _IONBF, 0);
  pcap_close(p);
  PrintRate(packets, bytes, start);
  return 0;
}
