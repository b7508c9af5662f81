// The packet summary: the binary five-tuple of a decoded packet, its text form and its
// reverse.
#include "pkg/packetAnalyzer/packetSummary.h"

#include "logger/logger.h"
#include "timepoint/timepoint.h"

namespace packetAnalyzer {
namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr std::string_view kSeparator = "--";

void AppendPort(std::string& out, PortField p) {
  decoder::AppendPortText(out, p.port, NameIdOf(p));
}

// Logs the failure of a packet; the text is built in a buffer of the task, so that a stream
// of bad packets costs no allocation.
void LogFailure(const decoder::Failure& failure) {
  thread_local std::string message;
  message.clear();
  message.append("Error decoding some part of the packet:");
  decoder::AppendFailureText(message, failure);
  logger::Log(logger::Level::Info, message);
}

}  // namespace

Summary Summarize(const capture::DecodedPacket& packet) {
  Summary s;
  s.packetSize = packet.capturedLength;
  s.packetTime = packet.time;
  s.tuple = TupleOf(packet);
  if (packet.failure) LogFailure(packet.failure);
  s.retained = IsRetained(s.tuple, s.packetTime);
  return s;
}

bool IsRetained(const FlowTuple& t, timepoint::Timestamp packetTime) {
  // The reverse exists for the protocol numbers TCP and UDP (UDP only with a capture time),
  // and only for tuples of at least five fields.
  if (!t.hasIPv4 || t.partCount == 0) return false;
  return t.protocol == kTCP || (t.protocol == kUDP && !packetTime.IsZero());
}

FlowTuple Reverse(const FlowTuple& t) {
  FlowTuple r = t;
  r.src = t.dst;
  r.dst = t.src;
  r.ports[0] = t.ports[1];
  r.ports[1] = t.ports[0];
  r.ports[2] = PortField{};
  r.ports[3] = PortField{};
  if (r.partCount > 1) r.partCount = 1;
  return r;
}

std::array<std::string_view, 5> TupleTextAndFields(std::string& out, const FlowTuple& t) {
  out.clear();
  std::array<size_t, 5> starts{}, ends{};
  size_t fields = 0;
  const auto field = [&](size_t start) {
    if (fields == starts.size()) return;
    starts[fields] = start;
    ends[fields++] = out.size();
  };
  if (t.hasIPv4) {
    AppendIPv4(out, t.src);
    field(0);
    out.append(kSeparator);
    size_t start = out.size();
    AppendIPv4(out, t.dst);
    field(start);
    out.append(kSeparator);
    start = out.size();
    out.append(decoder::ProtocolName(t.protocol));
    field(start);
  } else {
    field(0);  // the text starts with the separator of the first port: an empty field
  }
  for (size_t part = 0; part < t.partCount && part < 2; ++part) {
    for (size_t i = part * 2; i < part * 2 + 2; ++i) {
      out.append(kSeparator);
      const size_t start = out.size();
      AppendPort(out, t.ports[i]);
      field(start);
    }
  }
  std::array<std::string_view, 5> texts{};
  for (size_t i = 0; i < fields; ++i) {
    texts[i] = std::string_view(out).substr(starts[i], ends[i] - starts[i]);
  }
  return texts;
}

void AppendIPv4(std::string& out, const std::array<uint8_t, 4>& a) {
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    textform::AppendInt(out, a[i]);
  }
}

std::string IPv4Text(const std::array<uint8_t, 4>& a) {
  std::string out;
  AppendIPv4(out, a);
  return out;
}

}  // namespace packetAnalyzer
