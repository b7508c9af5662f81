// bare_loop [--buffer BYTES] [--count N] FILE: reads the packets of a capture file with
// pcap_next_ex and nothing else, the way the analyser opens it (nanosecond precision), and
// prints the packet rate.
//
//   --buffer BYTES  gives the file's stdio stream a buffer of that many bytes before the first
//                   packet (0, the default: the stream keeps stdio's own, one file system block).
//                   The buffer is passed to setvbuf: glibc ignores the size when the pointer is
//                   null.
//   --count N       stops after N packets (0, the default: the whole file).
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

int Usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s [--buffer BYTES] [--count N] FILE\n", argv0);
  return 2;
}

bool ParseCount(const char* text, uint64_t& out) {
  char* end = nullptr;
  out = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t bufferBytes = 0;
  uint64_t limit = 0;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--buffer") == 0 && i + 1 < argc) {
      if (!ParseCount(argv[++i], bufferBytes)) return Usage(argv[0]);
    } else if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc) {
      if (!ParseCount(argv[++i], limit)) return Usage(argv[0]);
    } else if (path == nullptr && argv[i][0] != '-') {
      path = argv[i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (path == nullptr) return Usage(argv[0]);
  auto start = std::chrono::steady_clock::now();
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
  uint64_t packets = 0;
  uint64_t bytes = 0;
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
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("packets %llu bytes %llu seconds %.6f packets/s %.0f\n",
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              seconds, static_cast<double>(packets) / seconds);
  return 0;
}
