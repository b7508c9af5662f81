// replicate OUT COUNT IN...: writes a nanosecond pcap file of COUNT packets, the packets of
// the input captures (all of one link type) repeated in order, 1 microsecond apart. The
// packet bytes are copied unchanged.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// One packet held in memory; wireLength is kept apart because a capture may hold fewer bytes than
// were on the wire.
struct Frame {
  std::vector<u_char> bytes;
  uint32_t wireLength;
};

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT COUNT IN...\n", argv[0]);
    return 2;
  }
  const long long count = std::atoll(argv[2]);
  std::vector<Frame> frames;
  int linkType = -1;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  for (int i = 3; i < argc; ++i) {
    pcap_t* in = pcap_open_offline(argv[i], errbuf);
    if (in == nullptr) {
      std::fprintf(stderr, "%s\n", errbuf);
      return 1;
    }
    // linkType stays -1 until the first input is open; later inputs must match it, since the
    // output's file header names one link type for all packets.
    if (linkType >= 0 && pcap_datalink(in) != linkType) {
      std::fprintf(stderr, "%s: link type %d, expected %d\n", argv[i], pcap_datalink(in), linkType);
      return 1;
    }
    linkType = pcap_datalink(in);
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    while (pcap_next_ex(in, &hdr, &data) == 1) {
      // The bytes are copied because libpcap may reuse its buffer at the next pcap_next_ex call.
      frames.push_back({std::vector<u_char>(data, data + hdr->caplen), hdr->len});
    }
    pcap_close(in);
  }
  if (frames.empty()) {
    std::fprintf(stderr, "no packets in the inputs\n");
    return 1;
  }
  pcap_t* dead = pcap_open_dead_with_tstamp_precision(linkType, 262144, PCAP_TSTAMP_PRECISION_NANO);
  pcap_dumper_t* out = pcap_dump_open(dead, argv[1]);
  if (out == nullptr) {
    std::fprintf(stderr, "%s\n", pcap_geterr(dead));
    return 1;
  }
  int64_t ns = 1700000000LL * 1000000000LL;
  for (long long i = 0; i < count; ++i) {
    // With 3 frames, i = 4 takes frame 1; the empty check above keeps the divisor from being zero.
    const Frame& f = frames[static_cast<size_t>(i) % frames.size()];
    pcap_pkthdr hdr{};
    // At i = 1500000, ns is 1700000001500000000, which splits into 1700000001 seconds and
    // 500000000 nanoseconds.
    hdr.ts.tv_sec = ns / 1000000000;
    hdr.ts.tv_usec = ns % 1000000000;  // nanoseconds in a nanosecond dump
    hdr.caplen = static_cast<uint32_t>(f.bytes.size());
    hdr.len = f.wireLength;
    pcap_dump(reinterpret_cast<u_char*>(out), &hdr, f.bytes.data());
    ns += 1000;
  }
  // Flushing first brings out errors of buffered writes, which pcap_dump_close has no return value
  // to report.
  if (pcap_dump_flush(out) != 0) {
    std::fprintf(stderr, "%s: write failed\n", argv[1]);
    return 1;
  }
  pcap_dump_close(out);
  pcap_close(dead);
  return 0;
}
