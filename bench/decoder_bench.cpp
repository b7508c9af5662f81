// The per-packet work on a few typical frames: the reader's decoding into the ring's record
// (capture::Decode) followed by the analyser's summary (packetAnalyzer::Summarize), and
// decoding alone through Decode and through the general step decoders (DecodeStepwise), which
// Decode's shortcut for plain Ethernet frames is measured against. Items are packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "tests/support/craft.h"
#include "tests/support/decoderPacket.h"
#include "timepoint/timepoint.h"

namespace {

using namespace craft;

// The IPv4 header of every frame: its addresses, and the flag do not fragment set.
const Ip4Opts kIp4 = {.src = "10.0.0.1", .dst = "192.0.2.7", .fragment = 0x4000};

// A TCP header with the options of a data segment (two no-ops and timestamps).
Bytes DataTcp(uint16_t sport, uint16_t dport) {
  return Tcp(sport, dport, {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2});
}

Bytes Payload(size_t n) { return Fill(n, 0x61); }

Bytes TcpFrame() {
  return Eth(0x0800) + Ip4(6, 32 + 500, kIp4) + DataTcp(40000, 443) + Payload(500);
}
Bytes UdpFrame() { return Eth(0x0800) + Ip4(17, 8 + 40, kIp4) + Udp(5353, 53, 40) + Payload(40); }
Bytes VlanFrame() {
  return Eth(0x8100) + Tag(12, 0x0800) + Ip4(6, 32 + 500, kIp4) + DataTcp(40000, 443) +
         Payload(500);
}
Bytes VxlanFrame() {
  const Bytes inner = Eth(0x0800) + Ip4(6, 32 + 200, kIp4) + DataTcp(40000, 443) + Payload(200);
  return Eth(0x0800) + Ip4(17, 8 + Vxlan().size() + inner.size(), kIp4) +
         Udp(50000, 4789, Vxlan().size() + inner.size()) + Vxlan() + inner;
}

const Bytes& FrameOf(int64_t kind) {
  static const Bytes frames[] = {TcpFrame(), UdpFrame(), VlanFrame(), VxlanFrame()};
  return frames[kind];
}

void Label(benchmark::State& state) {
  static const char* const names[] = {"eth-ipv4-tcp", "eth-ipv4-udp", "vlan-ipv4-tcp", "vxlan-tcp"};
  state.SetLabel(names[state.range(0)]);
}

void BM_DecodeSummarize(benchmark::State& state) {
  const Bytes& frame = FrameOf(state.range(0));
  decoder::Layers layers;
  capture::DecodedPacket packet;
  int64_t t = 1700000000000000000;
  for (auto _ : state) {
    capture::DecodePacket(frame, static_cast<uint32_t>(frame.size()), timepoint::Timestamp{++t}, 1,
                          layers, packet);
    benchmark::DoNotOptimize(packetAnalyzer::Summarize(packet));
  }
  state.SetItemsProcessed(state.iterations());
  Label(state);
}
BENCHMARK(BM_DecodeSummarize)->DenseRange(0, 3);

void BM_Decode(benchmark::State& state) {
  const Bytes& frame = FrameOf(state.range(0));
  decoder::Layers layers;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    decoder::Decode(frame, 1, layers);
    benchmark::DoNotOptimize(layers.count);
  }
  state.SetItemsProcessed(state.iterations());
  Label(state);
}
BENCHMARK(BM_Decode)->DenseRange(0, 3);

void BM_DecodeStepwise(benchmark::State& state) {
  const Bytes& frame = FrameOf(state.range(0));
  decoder::Layers layers;
  for (auto _ : state) {
    benchmark::DoNotOptimize(frame.data());
    decoder::DecodeStepwise(frame, 1, layers);
    benchmark::DoNotOptimize(layers.count);
  }
  state.SetItemsProcessed(state.iterations());
  Label(state);
}
BENCHMARK(BM_DecodeStepwise)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
