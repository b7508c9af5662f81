// The per-packet work on a few typical frames: the reader's decoding into the ring's record
// (capture::Decode) followed by the analyser's summary (packetAnalyzer::Summarize), and
// decoding alone through Decode and through the general step decoders (DecodeStepwise), which
// Decode's shortcut for plain Ethernet frames is measured against. Items are packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "capture/decodedPacket.h"
#include "decoder/decoder.h"
#include "decoder/testing.h"
#include "pkg/packetAnalyzer/networkCommon.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

Bytes Ethernet(uint16_t type) {
  return Bytes{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2} + Be16(type);
}

Bytes Vlan(uint16_t id, uint16_t type) { return Be16(id) + Be16(type); }

Bytes Ipv4(uint8_t protocol, size_t payload) {
  return Bytes{0x45, 0} + Be16(static_cast<uint16_t>(20 + payload)) +
         Bytes{0x12, 0x34, 0x40, 0, 64, protocol, 0, 0, 10, 0, 0, 1, 192, 0, 2, 7};
}

// A TCP header with the options of a data segment (two no-ops and timestamps).
Bytes Tcp(uint16_t sport, uint16_t dport) {
  return Be16(sport) + Be16(dport) + Bytes{0, 0, 0, 1, 0, 0,  0, 1, 0x80, 0x18, 0x01, 0xf5, 0, 0,
                                           0, 0, 1, 1, 8, 10, 0, 0, 0,    1,    0,    0,    0, 2};
}

Bytes Udp(uint16_t sport, uint16_t dport, size_t payload) {
  return Be16(sport) + Be16(dport) + Be16(static_cast<uint16_t>(8 + payload)) + Be16(0);
}

Bytes Payload(size_t n) { return Bytes(n, 0x61); }

Bytes TcpFrame() { return Ethernet(0x0800) + Ipv4(6, 32 + 500) + Tcp(40000, 443) + Payload(500); }
Bytes UdpFrame() { return Ethernet(0x0800) + Ipv4(17, 8 + 40) + Udp(5353, 53, 40) + Payload(40); }
Bytes VlanFrame() {
  return Ethernet(0x8100) + Vlan(12, 0x0800) + Ipv4(6, 32 + 500) + Tcp(40000, 443) + Payload(500);
}
Bytes VxlanFrame() {
  const Bytes inner = Ethernet(0x0800) + Ipv4(6, 32 + 200) + Tcp(40000, 443) + Payload(200);
  const Bytes vxlan = {0x08, 0, 0, 0, 0, 0, 0x2a, 0};
  return Ethernet(0x0800) + Ipv4(17, 8 + vxlan.size() + inner.size()) +
         Udp(50000, 4789, vxlan.size() + inner.size()) + vxlan + inner;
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
    capture::Decode(frame, static_cast<uint32_t>(frame.size()), textform::Timestamp{++t}, 1, layers,
                    packet);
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
