// gencap: turns a small capture of real loopback traffic into the large benchmark captures.
//
//   gencap stats FILE
//       packets, bytes, IPv4 TCP/UDP packets, bidirectional five-tuple flows and flows of 15
//       or more packets of a classic pcap file.
//   gencap replicate [--interleave] [--flow K] [--skip-checkpoints] --packets N [--gap-ms G]
//                    --out OUT BASE
//       writes N packets made of copies ("replicas") of BASE. Replica r gets every IPv4
//       address rewritten to 10.x.y.z: x.y.z = r * 8 + (the address's last octet & 7), so the
//       flows of different replicas stay apart and the hosts within one replica keep their
//       roles. Nothing else of a packet changes (checksums are left as they are).
//       Default: the replicas follow one another in time; replica r is shifted forward by
//       r * (span of BASE + G ms).
//       --interleave: packet j of every replica comes before packet j + 1 of any replica, the
//       packets 1 us apart in file order; with a base flow of k packets and R replicas every
//       flow gets its k-th packet only in the last R packets.
//       --flow K: the base is only the first K packets of the first TCP flow of BASE that has
//       K packets.
//       --skip-checkpoints: an ARP frame (not retained by the analyser) is put in as packet
//       100,000, 500,000, ... 5,000,000, so that no checkpoint is taken; it counts towards N.
//
// Reads and writes classic pcap files of either byte order and resolution; output is
// little-endian with nanosecond timestamps. Only the Ethernet link type (loopback captures
// are Ethernet on Linux) has its addresses rewritten.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gencap {

struct Packet {
  int64_t ns = 0;  // capture time, nanoseconds since the epoch
  uint32_t wireLength = 0;
  std::vector<uint8_t> bytes;
};

struct Capture {
  uint32_t linkType = 0;
  uint32_t snaplen = 0;
  std::vector<Packet> packets;
};

uint32_t Get32(const uint8_t* p, bool swap) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// Reads a classic pcap file packet by packet: onHeader(snaplen, linkType) once, then
// onPacket(packet) for each record. An error text on failure.
template <typename OnHeader, typename OnPacket>
std::optional<std::string> ForEachPacket(const std::string& path, OnHeader onHeader,
                                         OnPacket onPacket) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return path + ": " + std::strerror(errno);
  std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
  auto fail = [&](const char* why) -> std::optional<std::string> {
    std::fclose(f);
    return path + ": " + why;
  };
  uint8_t hdr[24];
  if (std::fread(hdr, 1, 24, f) != 24) return fail("no pcap file header");
  uint32_t magic;
  std::memcpy(&magic, hdr, 4);
  bool swap = false, nano = false;
  switch (magic) {
    case 0xa1b2c3d4:
      break;
    case 0xa1b23c4d:
      nano = true;
      break;
    case 0xd4c3b2a1:
      swap = true;
      break;
    case 0x4d3cb2a1:
      swap = true;
      nano = true;
      break;
    default:
      return fail("not a classic pcap file");
  }
  onHeader(Get32(hdr + 16, swap), Get32(hdr + 20, swap));
  uint8_t rec[16];
  Packet p;
  while (true) {
    size_t got = std::fread(rec, 1, 16, f);
    if (got == 0) break;
    if (got != 16) return fail("truncated record header");
    int64_t sec = Get32(rec, swap);
    int64_t frac = Get32(rec + 4, swap);
    p.ns = sec * 1000000000 + (nano ? frac : frac * 1000);
    uint32_t caplen = Get32(rec + 8, swap);
    p.wireLength = Get32(rec + 12, swap);
    if (caplen > (1u << 24)) return fail("implausible captured length");
    p.bytes.resize(caplen);
    if (caplen != 0 && std::fread(p.bytes.data(), 1, caplen, f) != caplen) {
      return fail("truncated packet");
    }
    onPacket(p);
  }
  std::fclose(f);
  return std::nullopt;
}

std::optional<std::string> ReadPcap(const std::string& path, Capture& out) {
  return ForEachPacket(
      path,
      [&](uint32_t snaplen, uint32_t linkType) {
        out.snaplen = snaplen;
        out.linkType = linkType;
      },
      [&](const Packet& p) { out.packets.push_back(p); });
}

class Writer {
 public:
  std::optional<std::string> Open(const std::string& path, uint32_t snaplen, uint32_t linkType) {
    path_ = path;
    f_ = std::fopen(path.c_str(), "wb");
    if (f_ == nullptr) return path + ": " + std::strerror(errno);
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    uint8_t hdr[24] = {};
    uint32_t magic = 0xa1b23c4d;
    uint16_t major = 2, minor = 4;
    std::memcpy(hdr, &magic, 4);
    std::memcpy(hdr + 4, &major, 2);
    std::memcpy(hdr + 6, &minor, 2);
    std::memcpy(hdr + 16, &snaplen, 4);
    std::memcpy(hdr + 20, &linkType, 4);
    std::fwrite(hdr, 1, 24, f_);
    return std::nullopt;
  }
  void Write(int64_t ns, uint32_t wireLength, const uint8_t* bytes, uint32_t caplen) {
    uint32_t rec[4] = {static_cast<uint32_t>(ns / 1000000000),
                       static_cast<uint32_t>(ns % 1000000000), caplen, wireLength};
    std::fwrite(rec, 1, 16, f_);
    std::fwrite(bytes, 1, caplen, f_);
  }
  std::optional<std::string> Close() {
    bool bad = std::ferror(f_) != 0;
    if (std::fclose(f_) != 0) bad = true;
    f_ = nullptr;
    if (bad) return path_ + ": write failed";
    return std::nullopt;
  }

 private:
  std::string path_;
  FILE* f_ = nullptr;
};

// Where the IPv4 header of an Ethernet frame starts (after any 802.1Q tags), or -1.
int Ipv4Offset(const std::vector<uint8_t>& b) {
  size_t off = 12;
  while (off + 2 <= b.size()) {
    uint16_t type = static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
    if (type == 0x8100 || type == 0x88a8) {
      off += 4;
      continue;
    }
    if (type != 0x0800) return -1;
    off += 2;
    if (off + 20 > b.size() || (b[off] >> 4) != 4) return -1;
    return static_cast<int>(off);
  }
  return -1;
}

uint32_t ReplicaAddress(uint32_t original, uint32_t replica) {
  return (10u << 24) | ((replica * 8 + (original & 7)) & 0xffffffu);
}

void Rewrite(std::vector<uint8_t>& frame, uint32_t linkType, uint32_t replica) {
  if (linkType != 1) return;
  int ip = Ipv4Offset(frame);
  if (ip < 0) return;
  for (int at : {ip + 12, ip + 16}) {
    uint32_t a = static_cast<uint32_t>(frame[at]) << 24 | frame[at + 1] << 16 | frame[at + 2] << 8 |
                 frame[at + 3];
    uint32_t n = ReplicaAddress(a, replica);
    frame[at] = static_cast<uint8_t>(n >> 24);
    frame[at + 1] = static_cast<uint8_t>(n >> 16);
    frame[at + 2] = static_cast<uint8_t>(n >> 8);
    frame[at + 3] = static_cast<uint8_t>(n);
  }
}

// One end of a flow: address and port.
struct FlowKey {
  uint64_t lo = 0, hi = 0;  // the two ends (address << 16 | port), smaller first
  uint8_t protocol = 0;
  bool operator==(const FlowKey&) const = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t h = k.lo * 0x9e3779b97f4a7c15ull ^ (k.hi + k.protocol) * 0xc2b2ae3d27d4eb4full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// The bidirectional flow key of an IPv4 TCP or UDP packet (first fragment); false for any
// other packet.
bool KeyOf(const Packet& p, uint32_t linkType, FlowKey& key) {
  if (linkType != 1) return false;
  int ip = Ipv4Offset(p.bytes);
  if (ip < 0) return false;
  const uint8_t* b = p.bytes.data() + ip;
  uint8_t proto = b[9];
  size_t ihl = static_cast<size_t>(b[0] & 15) * 4;
  bool firstFragment = ((b[6] & 0x1f) | b[7]) == 0;
  if ((proto != 6 && proto != 17) || !firstFragment ||
      static_cast<size_t>(ip) + ihl + 4 > p.bytes.size()) {
    return false;
  }
  uint64_t src = static_cast<uint64_t>(b[12]) << 24 | b[13] << 16 | b[14] << 8 | b[15];
  uint64_t dst = static_cast<uint64_t>(b[16]) << 24 | b[17] << 16 | b[18] << 8 | b[19];
  uint64_t sp = static_cast<uint64_t>(b[ihl] << 8 | b[ihl + 1]);
  uint64_t dp = static_cast<uint64_t>(b[ihl + 2] << 8 | b[ihl + 3]);
  uint64_t e1 = src << 16 | sp, e2 = dst << 16 | dp;
  key = FlowKey{std::min(e1, e2), std::max(e1, e2), proto};
  return true;
}

// The first k packets of the first TCP flow that has at least k packets.
std::vector<Packet> FirstFlow(const Capture& cap, int64_t k) {
  std::unordered_map<FlowKey, std::vector<const Packet*>, FlowKeyHash> flows;
  for (const Packet& p : cap.packets) {
    FlowKey key;
    if (!KeyOf(p, cap.linkType, key) || key.protocol != 6) continue;
    auto& list = flows[key];
    list.push_back(&p);
    if (static_cast<int64_t>(list.size()) == k) {
      std::vector<Packet> out;
      for (const Packet* q : list) out.push_back(*q);
      return out;
    }
  }
  return {};
}

// An ARP request: a frame the analyser does not retain.
std::vector<uint8_t> ArpFrame() {
  std::vector<uint8_t> f = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0,   0,   0, 0,
                            1,    0x08, 0x06, 0,    1,    0x08, 0,    6,   4,   0, 1,
                            0x02, 0,    0,    0,    0,    1,    10,   255, 255, 1, 0,
                            0,    0,    0,    0,    0,    10,   255,  255, 2};
  return f;
}

constexpr const char* kReplicateUsage =
    "usage: gencap replicate [--interleave] [--flow K] [--skip-checkpoints] --packets N "
    "[--gap-ms G] --out OUT BASE\n";

// The packet counts at which the analyser takes a checkpoint.
constexpr int64_t kCheckpoints[] = {100000,  500000,  1000000, 1500000,
                                    2500000, 3000000, 4000000, 5000000};

int Replicate(const std::vector<std::string>& args) {
  bool interleave = false, skipCheckpoints = false;
  int64_t count = 0, gapMs = 1000, flowPackets = 0;
  std::string out, base;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (a == "--interleave")
      interleave = true;
    else if (a == "--skip-checkpoints")
      skipCheckpoints = true;
    else if (a == "--flow")
      flowPackets = std::strtoll(next().c_str(), nullptr, 10);
    else if (a == "--packets")
      count = std::strtoll(next().c_str(), nullptr, 10);
    else if (a == "--gap-ms")
      gapMs = std::strtoll(next().c_str(), nullptr, 10);
    else if (a == "--out")
      out = next();
    else
      base = a;
  }
  if (count <= 0 || out.empty() || base.empty()) {
    std::fputs(kReplicateUsage, stderr);
    return 2;
  }
  Capture cap;
  if (auto err = ReadPcap(base, cap)) {
    std::fprintf(stderr, "gencap: %s\n", err->c_str());
    return 1;
  }
  if (flowPackets > 0) {
    cap.packets = FirstFlow(cap, flowPackets);
    if (cap.packets.empty()) {
      std::fprintf(stderr, "gencap: %s has no TCP flow of %" PRId64 " packets\n", base.c_str(),
                   flowPackets);
      return 1;
    }
  }
  if (cap.packets.empty()) {
    std::fprintf(stderr, "gencap: %s holds no packet\n", base.c_str());
    return 1;
  }
  if (skipCheckpoints && cap.linkType != 1) {
    std::fprintf(stderr, "gencap: --skip-checkpoints needs an Ethernet capture\n");
    return 1;
  }
  const int64_t n = static_cast<int64_t>(cap.packets.size());
  const int64_t replicas = (count + n - 1) / n;
  if (replicas > (1 << 21)) {
    std::fprintf(stderr, "gencap: %" PRId64 " replicas do not fit the 10.0.0.0/8 scheme\n",
                 replicas);
    return 1;
  }
  Writer w;
  if (auto err = w.Open(out, cap.snaplen, cap.linkType)) {
    std::fprintf(stderr, "gencap: %s\n", err->c_str());
    return 1;
  }
  const int64_t start = cap.packets.front().ns;
  const int64_t span = cap.packets.back().ns - start;
  const std::vector<uint8_t> arp = ArpFrame();
  std::vector<uint8_t> frame;
  int64_t written = 0, fillers = 0;
  size_t nextCheckpoint = 0;
  auto emit = [&](const Packet& p, int64_t r, int64_t ns) {
    if (skipCheckpoints && nextCheckpoint < std::size(kCheckpoints) &&
        written + 1 == kCheckpoints[nextCheckpoint]) {
      w.Write(ns, static_cast<uint32_t>(arp.size()), arp.data(), static_cast<uint32_t>(arp.size()));
      ++written;
      ++fillers;
      ++nextCheckpoint;
      if (written == count) return;
    }
    frame = p.bytes;
    Rewrite(frame, cap.linkType, static_cast<uint32_t>(r));
    w.Write(ns, p.wireLength, frame.data(), static_cast<uint32_t>(frame.size()));
    ++written;
  };
  if (interleave) {
    for (int64_t j = 0; j < n && written < count; ++j) {
      for (int64_t r = 0; r < replicas && written < count; ++r) {
        emit(cap.packets[j], r, start + written * 1000);
      }
    }
  } else {
    for (int64_t r = 0; r < replicas && written < count; ++r) {
      const int64_t shift = r * (span + gapMs * 1000000);
      for (int64_t j = 0; j < n && written < count; ++j) {
        emit(cap.packets[j], r, cap.packets[j].ns + shift);
      }
    }
  }
  if (auto err = w.Close()) {
    std::fprintf(stderr, "gencap: %s\n", err->c_str());
    return 1;
  }
  std::printf("%s: %" PRId64 " packets (%" PRId64 " ARP fillers), up to %" PRId64
              " replicas of %" PRId64 " packets\n",
              out.c_str(), written, fillers, replicas, n);
  return 0;
}

int Stats(const std::string& path) {
  std::unordered_map<FlowKey, int64_t, FlowKeyHash> flows;
  uint32_t linkType = 0;
  int64_t packets = 0, bytes = 0, retained = 0, first = 0, last = 0;
  auto err = ForEachPacket(
      path, [&](uint32_t, uint32_t lt) { linkType = lt; },
      [&](const Packet& p) {
        if (packets++ == 0) first = p.ns;
        last = p.ns;
        bytes += static_cast<int64_t>(p.bytes.size());
        FlowKey key;
        if (!KeyOf(p, linkType, key)) return;
        ++flows[key];
        ++retained;
      });
  if (err) {
    std::fprintf(stderr, "gencap: %s\n", err->c_str());
    return 1;
  }
  int64_t long15 = 0;
  for (const auto& [k, c] : flows) long15 += c >= 15;
  std::printf("packets=%" PRId64 " bytes=%" PRId64 " ipv4_tcp_udp=%" PRId64
              " flows=%zu flows15=%" PRId64 " seconds=%.3f\n",
              packets, bytes, retained, flows.size(), long15,
              static_cast<double>(last - first) / 1e9);
  return 0;
}

}  // namespace gencap

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "stats" && args.size() == 2) return gencap::Stats(args[1]);
  if (!args.empty() && args[0] == "replicate") {
    return gencap::Replicate(std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::fprintf(
      stderr,
      "usage: gencap stats FILE\n"
      "       gencap replicate [--interleave] [--flow K] [--skip-checkpoints] --packets N\n"
      "                        [--gap-ms G] --out OUT BASE\n");
  return 2;
}
