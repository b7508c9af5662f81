// pipeline_bench [--through-libpcap] [--read-block BYTES] FILE: the packet path of the analyser
// without the analysis. The reader thread reads and decodes every packet of the capture file into
// the ring; a consumer on a thread of its own takes them through capture::Channel and only counts
// them (and their captured bytes); the main thread waits for the end as the front end does.
// Prints the rate, the packets the reader parsed in place and the CPU seconds of the reader and
// of the consumer. --through-libpcap: every packet through pcap_next_ex, as for a file the
// reader does not parse itself; --read-block: the size of the in-place parser's reads;
// --reader-cpu N, --consumer-cpu N: pins the reader thread, the consumer thread to a core
// (the reader's thread is pinned through the main thread, whose affinity it inherits).
#include <pcap/pcap.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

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

namespace {

// User and system seconds of the thread (RUSAGE_THREAD) or the process (RUSAGE_SELF).
double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pins the calling thread to a core; -1 leaves it as it is. False when it cannot.
bool PinToCore(int core) {
  if (core < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  capture::ReadOptions options;
  int readerCore = -1;
  int consumerCore = -1;
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    if (std::strcmp(argv[arg], "--through-libpcap") == 0) {
      options.parseInPlace = false;
    } else if (std::strcmp(argv[arg], "--read-block") == 0 && arg + 2 < argc) {
      options.readBlock = std::strtoull(argv[++arg], nullptr, 10);
    } else if (std::strcmp(argv[arg], "--reader-cpu") == 0 && arg + 2 < argc) {
      readerCore = std::atoi(argv[++arg]);
    } else if (std::strcmp(argv[arg], "--consumer-cpu") == 0 && arg + 2 < argc) {
      consumerCore = std::atoi(argv[++arg]);
    } else {
      break;
    }
  }
  if (arg != argc - 1 || options.readBlock == 0) {
    std::fprintf(stderr,
                 "usage: %s [--through-libpcap] [--read-block BYTES] [--reader-cpu N] "
                 "[--consumer-cpu N] FILE\n",
                 argv[0]);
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
  double consumerCpu = 0;
  std::thread consumer([&] {
    if (!PinToCore(consumerCore)) std::fprintf(stderr, "cannot pin the consumer\n");
    while (const capture::DecodedPacket* packet = ch.Receive()) {
      ++packets;
      bytes += packet->capturedLength;
    }
    consumerCpu = CpuSeconds(RUSAGE_THREAD);
    runEnd.AnalyserReturned(false);
  });
  if (!PinToCore(readerCore)) std::fprintf(stderr, "cannot pin the reader\n");
  if (auto err = reader.Start(ring, p, false, options)) {
    std::fprintf(stderr, "%s\n", err->c_str());
    return 1;
  }
  runEnd.Wait(ring);
  reader.Stop();
  pcap_close(p);
  consumer.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The main thread only waits: the rest of the process's CPU time is the reader's.
  const double readerCpu = CpuSeconds(RUSAGE_SELF) - consumerCpu - CpuSeconds(RUSAGE_THREAD);
  std::printf(
      "packets %llu bytes %llu seconds %.6f packets/s %.0f in-place %llu reader-cpu %.3f "
      "consumer-cpu %.3f\n",
      static_cast<unsigned long long>(packets), static_cast<unsigned long long>(bytes), seconds,
      static_cast<double>(packets) / seconds,
      static_cast<unsigned long long>(reader.ParsedInPlace()), readerCpu, consumerCpu);
  return 0;
}
