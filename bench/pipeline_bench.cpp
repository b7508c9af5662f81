// pipeline_bench [--through-libpcap] [--read-block BYTES] FILE: the packet path of the analyser
// without the analysis. The reader thread reads and decodes every packet of the capture file into
// the ring; a consumer on a thread of its own takes them through capture::Channel and only counts
// them (and their captured bytes); the main thread waits for the end as the front end does.
// Prints the rate and the packets the reader parsed in place. --through-libpcap: every packet
// through pcap_next_ex, as for a file the reader does not parse itself; --read-block: the size
// of the in-place parser's reads.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/channel.h"
#include "capture/reader.h"
#include "capture/ring.h"
#include "capture/runEnd.h"

int main(int argc, char** argv) {
  capture::ReadOptions options;
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    if (std::strcmp(argv[arg], "--through-libpcap") == 0) {
      options.parseInPlace = false;
    } else if (std::strcmp(argv[arg], "--read-block") == 0 && arg + 2 < argc) {
      options.readBlock = std::strtoull(argv[++arg], nullptr, 10);
    } else {
      break;
    }
  }
  if (arg != argc - 1 || options.readBlock == 0) {
    std::fprintf(stderr, "usage: %s [--through-libpcap] [--read-block BYTES] FILE\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p =
      pcap_open_offline_with_tstamp_precision(argv[argc - 1], PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  capture::Ring ring;
  capture::RunEnd runEnd;
  capture::Channel ch(ring, runEnd);
  capture::Reader reader;
  uint64_t packets = 0;
  uint64_t bytes = 0;
  std::thread consumer([&] {
    while (const capture::DecodedPacket* packet = ch.Receive()) {
      ++packets;
      bytes += packet->capturedLength;
    }
    runEnd.AnalyserReturned(false);
  });
  if (auto err = reader.Start(ring, p, false, options)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  runEnd.Wait(ring);
  reader.Stop();
  pcap_close(p);
  consumer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("packets %llu bytes %llu seconds %.6f packets/s %.0f in-place %llu\n",
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              seconds, static_cast<double>(packets) / seconds,
              static_cast<unsigned long long>(reader.ParsedInPlace()));
  return 0;
}
