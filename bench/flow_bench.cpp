// The analyser's per-packet path: summary of a decoded packet, flow lookup and direction,
// creation or update of the flow record. Items are packets, so items_per_second gives the
// packet rate and its inverse the cost per packet. The statistics, computed when a checkpoint
// reads them, are timed on their own (BM_StatisticsOnRead, items are flows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "pkg/common/flowRecord.h"
#include "pkg/constants/checkpoints.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "tests/support/craft.h"
#include "timepoint/timepoint.h"

namespace {

// Ethernet II + IPv4 + TCP (20-byte header) with payload bytes.
craft::Bytes TcpFrame(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, size_t payload) {
  return craft::EthTcp(sport, dport, payload,
                       {.src = craft::Dotted(src), .dst = craft::Dotted(dst)});
}

// numFlows TCP conversations between distinct clients and one server, packetsPerFlow each,
// interleaved round-robin; every third packet of a flow is the server's reply.
std::vector<capture::DecodedPacket> MakePackets(int numFlows, int packetsPerFlow) {
  std::vector<capture::DecodedPacket> packets(static_cast<size_t>(numFlows) * packetsPerFlow);
  decoder::Layers layers;
  const uint32_t server = 0xC0000201;  // 192.0.2.1
  size_t n = 0;
  int64_t t = 1700000000000000000;
  for (int k = 0; k < packetsPerFlow; ++k) {
    for (int f = 0; f < numFlows; ++f) {
      const uint32_t client = 0x0A000000u + static_cast<uint32_t>(f);
      const uint16_t port = static_cast<uint16_t>(40001 + f % 20000);
      const bool reply = k % 3 == 2;
      const size_t size = static_cast<size_t>((k * 37 + f) % 1400);
      auto frame = reply ? TcpFrame(server, client, 443, port, size)
                         : TcpFrame(client, server, port, 443, size);
      t += 1234;
      capture::DecodePacket(frame, static_cast<uint32_t>(frame.size()), timepoint::Timestamp{t}, 1,
                            layers, packets[n++]);
    }
  }
  return packets;
}

void RunCapture(benchmark::State& state, const std::vector<capture::DecodedPacket>& packets,
                bool localMode) {
  for (auto _ : state) {
    state.PauseTiming();
    auto a = std::make_unique<packetAnalyzer::Analyzer>();
    packetAnalyzer::Configure(*a, 0, "192.0.2.1", localMode, "bench");
    // Counting from beyond the last checkpoint: checkpoints are not part of this path.
    a->numPackets = constants::kCheckpointCounts.back() + 1;
    state.ResumeTiming();
    for (const auto& p : packets) packetAnalyzer::AnalysePacket(*a, packetAnalyzer::Summarize(p));
    benchmark::DoNotOptimize(a->flowTable.Size());
    state.PauseTiming();
    a.reset();  // the tear-down is not part of the per-packet path
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}

// Long flows: 1000 flows of 120 packets; the first 83 of each are counted and the rest
// stop at the cap.
void BM_LongFlows(benchmark::State& state) {
  static const auto packets = MakePackets(1000, 120);
  RunCapture(state, packets, state.range(0) != 0);
}
BENCHMARK(BM_LongFlows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Flows of 30 packets: every packet is a full update with statistics over growing lists.
void BM_CountedFlows(benchmark::State& state) {
  static const auto packets = MakePackets(2000, 30);
  RunCapture(state, packets, false);
}
BENCHMARK(BM_CountedFlows)->Unit(benchmark::kMillisecond);

// Many short flows: 200,000 flows of 3 packets; creation and lookups in a large table.
void BM_ManyShortFlows(benchmark::State& state) {
  static const auto packets = MakePackets(200000, 3);
  RunCapture(state, packets, false);
}
BENCHMARK(BM_ManyShortFlows)->Unit(benchmark::kMillisecond);

// What a checkpoint adds per flow it reads: the statistics of 2,000 flows of range(0) packets
// (15: just qualifying; 83: full) computed from their lists, as the feature vector reads them.
void BM_StatisticsOnRead(benchmark::State& state) {
  const int perFlow = static_cast<int>(state.range(0));
  static const auto packets15 = MakePackets(2000, 15);
  static const auto packets83 = MakePackets(2000, 83);
  const auto& packets = perFlow == 15 ? packets15 : packets83;
  packetAnalyzer::Analyzer a;
  packetAnalyzer::Configure(a, 0, "", false, "bench");
  a.numPackets = constants::kCheckpointCounts.back() + 1;
  for (const auto& p : packets) packetAnalyzer::AnalysePacket(a, packetAnalyzer::Summarize(p));
  for (auto _ : state) {
    for (auto& flow : a.flowTable.Flows()) {
      benchmark::DoNotOptimize(common::StatisticsOf(flow.record));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * a.flowTable.Size()));
}
BENCHMARK(BM_StatisticsOnRead)->Arg(15)->Arg(83);

// The summary alone, for reference.
void BM_SummarizeOnly(benchmark::State& state) {
  static const auto packets = MakePackets(1000, 10);
  for (auto _ : state) {
    for (const auto& p : packets) benchmark::DoNotOptimize(packetAnalyzer::Summarize(p));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets.size()));
}
BENCHMARK(BM_SummarizeOnly);

}  // namespace

BENCHMARK_MAIN();
