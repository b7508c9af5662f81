// The packet summary: the binary five-tuple of a decoded packet, its text form and its
// reverse.
#include "pkg/packetAnalyzer/networkCommon.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>
#include <type_traits>

#include "logger/logger.h"
#include "pkg/packetAnalyzer/analyzerState.h"

namespace packetAnalyzer {
namespace {

constexpr uint8_t kTCP = 6;
constexpr uint8_t kUDP = 17;
constexpr std::string_view kSeparator = "--";

void AppendDecimal(std::string& out, unsigned v) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(digits[--n]);
}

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

Summary Summarize(const decoder::Packet& packet) {
  Summary s;
  s.packetSize = packet.capturedLength;
  s.packetTime = packet.time;
  s.tuple = TupleOf(packet.layers);
  if (packet.layers.failure) LogFailure(packet.layers.failure);
  s.retained = IsRetained(s.tuple, s.packetTime);
  return s;
}

FlowTuple TupleOf(const decoder::Layers& layers) {
  FlowTuple t;
  if (layers.hasIPv4) {
    t.hasIPv4 = true;
    t.src = layers.ipv4.src;
    t.dst = layers.ipv4.dst;
    t.protocol = layers.ipv4.protocol;
  }
  if (layers.hasTCP) {
    t.ports[0] = {layers.tcp.src, decoder::TcpPortNameId(layers.tcp.src)};
    t.ports[1] = {layers.tcp.dst, decoder::TcpPortNameId(layers.tcp.dst)};
    t.partCount = 1;
  }
  if (layers.hasUDP) {
    const size_t at = size_t{t.partCount} * 2;
    t.ports[at] = {layers.udp.src, decoder::UdpPortNameId(layers.udp.src)};
    t.ports[at + 1] = {layers.udp.dst, decoder::UdpPortNameId(layers.udp.dst)};
    ++t.partCount;
  }
  return t;
}

bool IsRetained(const FlowTuple& t, textform::Timestamp packetTime) {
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

std::string TupleText(const FlowTuple& t) {
  std::string out;
  AppendTupleText(out, t);
  return out;
}

PacketInfoResult PacketInfo(const decoder::Packet& packet) {
  const Summary s = Summarize(packet);
  PacketInfoResult r;
  r.packet5Tuple = TupleText(s.tuple);
  r.reverseTuple = s.retained ? Reverse5Tuple(r.packet5Tuple) : std::string("nil");
  r.packetSize = s.packetSize;
  r.packetTime = s.packetTime;
  return r;
}

std::string Reverse5Tuple(std::string_view fTuple) {
  // The first five fields; a text with fewer has empty ones in their place.
  std::string_view fields[5];
  std::string_view rest = fTuple;
  for (int i = 0; i < 5; ++i) {
    const size_t at = rest.find(kSeparator);
    if (at == std::string_view::npos) {
      fields[i] = rest;
      rest = {};
      for (int j = i + 1; j < 5; ++j) fields[j] = {};
      break;
    }
    fields[i] = rest.substr(0, at);
    rest.remove_prefix(at + kSeparator.size());
  }
  const std::string_view& srcIP = fields[0];
  const std::string_view& dstIP = fields[1];
  const std::string_view& protocol = fields[2];
  const std::string_view& srcPort = fields[3];
  const std::string_view& dstPort = fields[4];

  std::string out;
  out.reserve(fTuple.size() + 8);
  out.append(dstIP).append(kSeparator).append(srcIP).append(kSeparator).append(protocol);
  out.append(kSeparator).append(dstPort).append(kSeparator).append(srcPort);
  return out;
}

void AppendIPv4(std::string& out, const std::array<uint8_t, 4>& a) {
  for (size_t i = 0; i < 4; ++i) {
    if (i != 0) out.push_back('.');
    AppendDecimal(out, a[i]);
  }
}

std::string IPv4Text(const std::array<uint8_t, 4>& a) {
  std::string out;
  AppendIPv4(out, a);
  return out;
}

static_assert(std::has_unique_object_representations_v<FlowTuple>);
static_assert(sizeof(FlowTuple) == 28);

namespace {

uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The state of SipHash over 8-byte words (one compression round per word, three to finish).
struct SipHash13 {
  uint64_t v0, v1, v2, v3;

  explicit SipHash13(const HashSeed& seed)
      : v0(seed.k0 ^ 0x736f6d6570736575ull),
        v1(seed.k1 ^ 0x646f72616e646f6dull),
        v2(seed.k0 ^ 0x6c7967656e657261ull),
        v3(seed.k1 ^ 0x7465646279746573ull) {}

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }
  void Word(uint64_t m) {
    v3 ^= m;
    Round();
    v0 ^= m;
  }
  uint64_t Finish() {
    v2 ^= 0xff;
    Round();
    Round();
    Round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace

HashSeed RandomHashSeed() {
  HashSeed seed;
  uint64_t words[2] = {0, 0};
  size_t got = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(words);
  while (got < sizeof words) {
    const ssize_t n = ::getrandom(bytes + got, sizeof words - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < sizeof words) {
    // No random source (a kernel without getrandom): the clock, the process and an address
    // of this run still differ from run to run.
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    words[0] ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^
                static_cast<uint64_t>(ts.tv_sec);
    words[1] ^= (static_cast<uint64_t>(::getpid()) << 32) ^ reinterpret_cast<uintptr_t>(&seed);
  }
  seed.k0 = words[0];
  seed.k1 = words[1];
  return seed;
}

// The words hashed: the two addresses and the two ports of the first part, each pair in the
// order of their values (so a tuple and its reverse give the same words), the second port
// part when there is one, then the protocol, whether there is an IPv4 part and the length of
// the message, as SipHash ends a message.
size_t FlowTupleHash::operator()(const FlowTuple& t) const {
  uint32_t a = 0;
  uint32_t b = 0;
  uint32_t p = 0;
  uint32_t q = 0;
  std::memcpy(&a, t.src.data(), 4);
  std::memcpy(&b, t.dst.data(), 4);
  std::memcpy(&p, &t.ports[0], 4);
  std::memcpy(&q, &t.ports[1], 4);
  SipHash13 h(seed);
  h.Word((uint64_t{std::min(a, b)} << 32) | std::max(a, b));
  h.Word((uint64_t{std::min(p, q)} << 32) | std::max(p, q));
  uint64_t length = 18;
  if (t.partCount > 1) {
    uint64_t second = 0;
    std::memcpy(&second, &t.ports[2], 8);
    h.Word(second);
    length = 26;
  }
  h.Word(length << 56 | uint64_t{t.protocol} << 8 | uint64_t{t.hasIPv4});
  return static_cast<size_t>(h.Finish());
}

}  // namespace packetAnalyzer
