// Hash flooding: the analyser's packet path over flows whose tuples were chosen offline to
// collide in the index, against flows of random tuples. The crafted tuples agree in the low
// 12 bits of a fixed, unkeyed 64-bit mixer (found by trying client ports, as an attacker
// would); an index hashed under that mixer piles them into a few clusters and every new flow
// walks one. Items are packets: 20,000 flows of three packets each (a creation and two
// lookups that find the flow).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "pkg/constants/checkpoints.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "tests/support/craft.h"
#include "tests/support/floodTuples.h"
#include "timepoint/timepoint.h"

namespace {

constexpr int kFlows = 20000;
constexpr uint64_t kLowBits = 4095;
constexpr uint32_t kServer = testsupport::kFloodServer;

// Ethernet II + IPv4 + TCP (20-byte header), no payload: 54 bytes.
craft::Bytes TcpFrame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  return craft::EthTcp(sport, dport, 0, {.src = craft::Dotted(src), .dst = craft::Dotted(dst)});
}

struct Client {
  uint32_t address;
  uint16_t port;
};

std::vector<Client> CraftedClients() {
  std::vector<Client> out;
  uint64_t target = 0;
  for (uint32_t address = 0x0A000001; out.size() < kFlows; ++address) {
    for (uint32_t port = 1024; port < 65536 && out.size() < kFlows; ++port) {
      const packetAnalyzer::FlowTuple t =
          testsupport::ClientTuple(address, static_cast<uint16_t>(port));
      const uint64_t h = testsupport::UnkeyedMix(t) & kLowBits;
      if (out.empty()) target = h;
      if (h == target) out.push_back({address, static_cast<uint16_t>(port)});
    }
  }
  return out;
}

std::vector<Client> RandomClients() {
  std::mt19937_64 rng(7);
  std::vector<Client> out;
  for (int i = 0; i < kFlows; ++i) {
    out.push_back({static_cast<uint32_t>(rng()) | 1, static_cast<uint16_t>(1024 + rng() % 64512)});
  }
  return out;
}

// Three packets per flow: the client's first, the server's reply, the client's second; all
// first packets before any reply.
std::vector<capture::DecodedPacket> MakePackets(const std::vector<Client>& clients) {
  std::vector<capture::DecodedPacket> packets(clients.size() * 3);
  decoder::Layers layers;
  size_t n = 0;
  int64_t t = 1700000000000000000;
  for (int k = 0; k < 3; ++k) {
    for (const Client& c : clients) {
      auto frame = k == 1 ? TcpFrame(kServer, c.address, 443, c.port)
                          : TcpFrame(c.address, kServer, c.port, 443);
      t += 1000;
      capture::DecodePacket(frame, static_cast<uint32_t>(frame.size()), timepoint::Timestamp{t}, 1,
                            layers, packets[n++]);
    }
  }
  return packets;
}

void Run(benchmark::State& state, const std::vector<capture::DecodedPacket>& packets) {
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<packetAnalyzer::Analyzer>();
    packetAnalyzer::Configure(*a, 0, "192.0.2.1", false, "bench");
    a->numPackets = constants::kCheckpointCounts.back() + 1;  // no checkpoint on this path
    state.ResumeTiming();
    for (const auto& p : packets) packetAnalyzer::AnalysePacket(*a, packetAnalyzer::Summarize(p));
    benchmark::DoNotOptimize(a->flowTable.Size());
    state.PauseTiming();
    a.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}

void BM_RandomTuples(benchmark::State& state) {
  static const auto packets = MakePackets(RandomClients());
  Run(state, packets);
}
BENCHMARK(BM_RandomTuples)->Unit(benchmark::kMillisecond);

void BM_CraftedTuples(benchmark::State& state) {
  static const auto packets = MakePackets(CraftedClients());
  Run(state, packets);
}
BENCHMARK(BM_CraftedTuples)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
