// The keyed hash of the flow key and the seed drawn for a run.
#include "pkg/packetAnalyzer/flowTuple.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

namespace packetAnalyzer {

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

// The words hashed: the two addresses, then the two ports of the first part (17 bits each:
// the number and the name's table), each pair in the order of their values (so a tuple and
// its reverse give the same words), with the protocol, whether there is an IPv4 part and the
// number of port parts in the bits the ports leave free; then the second port part when there
// is one.
size_t FlowTupleHash::operator()(const FlowTuple& t) const {
  uint32_t a = 0;
  uint32_t b = 0;
  std::memcpy(&a, t.src.data(), 4);
  std::memcpy(&b, t.dst.data(), 4);
  const uint32_t p = uint32_t{t.ports[0].port} | uint32_t{t.ports[0].udpName} << 16;
  const uint32_t q = uint32_t{t.ports[1].port} | uint32_t{t.ports[1].udpName} << 16;
  const uint64_t meta =
      uint64_t{t.protocol} | uint64_t{t.hasIPv4} << 8 | uint64_t{t.partCount} << 9;
  SipHash13 h(seed);
  h.Word((uint64_t{std::min(a, b)} << 32) | std::max(a, b));
  h.Word((uint64_t{std::min(p, q)} << 32) | std::max(p, q) | meta << 17);
  if (t.partCount > 1) {
    uint64_t second = 0;
    std::memcpy(&second, &t.ports[2], 8);
    h.Word(second);
  }
  return static_cast<size_t>(h.Finish());
}

}  // namespace packetAnalyzer
