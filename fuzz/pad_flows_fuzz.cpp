// libFuzzer target for the padding tool's flows table. The input is a link type byte, then
// frames, each a 2-byte length and its bytes. Every frame is decoded as the tool decodes it;
// the retained ones go into the table. Whatever the bytes, the table must account for every
// retained packet and byte once, each flow's sides must add up, no TCP count may exceed the
// flow's packets, and every row must be written whole.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "padCapture/flowsTable.h"
#include "pkg/packetAnalyzer/packetSummary.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr int kLinks[] = {0, 1, 12, 101, 108, 113, 228, 229, 276};
  const int link = kLinks[in.ConsumeIntegralInRange<size_t>(0, std::size(kLinks) - 1)];
  const bool local = in.ConsumeBool();
  flowsTable::Table table(
      local ? std::optional<std::array<uint8_t, 4>>({10, 0, 0, 1}) : std::nullopt,
      packetAnalyzer::HashSeed{1, 2});
  decoder::Layers layers;
  int64_t retained = 0, bytes = 0, ns = 0;
  while (in.remaining_bytes() > 0) {
    const std::vector<uint8_t> frame =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1600));
    decoder::Decode(frame, link, layers);
    const packetAnalyzer::FlowTuple tuple = packetAnalyzer::TupleOf(layers);
    ns += in.ConsumeIntegralInRange<int64_t>(-5, 1000);
    if (!packetAnalyzer::IsRetained(tuple, timepoint::Timestamp{ns})) continue;
    const flowsTable::PacketFacts facts = flowsTable::FactsOf(layers, frame, ns);
    Check(facts.payload >= 0 && facts.payload <= 65535, "payload within an IPv4 packet");
    table.Add(tuple, facts);
    ++retained;
    bytes += static_cast<int64_t>(frame.size());
  }
  int64_t packets = 0, counted = 0;
  std::string rows;
  for (size_t i = 0; i < table.Size(); ++i) {
    const flowsTable::Flow& f = table.At(i);
    const int64_t n = f.packets[0] + f.packets[1];
    Check(n >= 1, "a flow has its first packet");
    Check(f.syn + f.synAck <= n && f.fin <= n && f.rst[0] + f.rst[1] <= n, "flags per packet");
    Check(f.opening != flowsTable::Opening::Done || f.synAck >= 1, "a handshake had a SYN+ACK");
    packets += n;
    counted += f.bytes[0] + f.bytes[1];
    flowsTable::AppendRow(rows, f);
  }
  Check(packets == retained && counted == bytes, "every retained packet counted once");
  Check(std::count(rows.begin(), rows.end(), '\n') == static_cast<int64_t>(table.Size()),
        "a line per flow");
  return 0;
}
