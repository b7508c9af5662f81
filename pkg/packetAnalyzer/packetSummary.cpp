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

void AppendPort(std::string& out, PortField p) { decoder::AppendPortText(out, p.port, p.nameId); }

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

void AppendTupleText(std::string& out, const FlowTuple& t) {
  if (t.hasIPv4) {
    AppendIPv4(out, t.src);
    out.append(kSeparator);
    AppendIPv4(out, t.dst);
    out.append(kSeparator);
    out.append(decoder::ProtocolName(t.protocol));
  }
  for (size_t part = 0; part < t.partCount && part < 2; ++part) {
    out.append(kSeparator);
    AppendPort(out, t.ports[part * 2]);
    out.append(kSeparator);
    AppendPort(out, t.ports[part * 2 + 1]);
  }
}

std::array<std::string_view, 5> KeyFieldTexts(const FlowTuple& key, std::string& buffer) {
  buffer.clear();
  std::array<size_t, 5> ends{};
  size_t fields = 0;
  if (key.hasIPv4) {
    AppendIPv4(buffer, key.src);
    ends[fields++] = buffer.size();
    AppendIPv4(buffer, key.dst);
    ends[fields++] = buffer.size();
    buffer.append(decoder::ProtocolName(key.protocol));
  }
  ends[fields++] = buffer.size();
  for (size_t i = 0; i < size_t{key.partCount} * 2 && fields < ends.size(); ++i) {
    decoder::AppendPortText(buffer, key.ports[i].port, key.ports[i].nameId);
    ends[fields++] = buffer.size();
  }
  std::array<std::string_view, 5> texts{};
  size_t start = 0;
  for (size_t i = 0; i < fields; ++i) {
    texts[i] = std::string_view(buffer).substr(start, ends[i] - start);
    start = ends[i];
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
