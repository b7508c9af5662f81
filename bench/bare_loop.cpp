// bare_loop FILE: reads every packet of a capture file with pcap_next_ex and nothing else, the
// way the analyser opens it (nanosecond precision), and prints the packet rate.
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* p = pcap_open_offline_with_tstamp_precision(argv[1], PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (p == nullptr) {
    std::fprintf(stderr, "%s\n", errbuf);
    return 1;
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
  pcap_pkthdr* hdr = nullptr;
  const u_char* data = nullptr;
  int rc = 0;
  while ((rc = pcap_next_ex(p, &hdr, &data)) >= 0) {
    if (rc == 1) {
      ++packets;
      bytes += hdr->caplen;
    }
  }
  pcap_close(p);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("packets %llu bytes %llu seconds %.6f packets/s %.0f\n",
              static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes),
              seconds, static_cast<double>(packets) / seconds);
  return 0;
}
