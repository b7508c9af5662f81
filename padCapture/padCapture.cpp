/*
 * Copies a capture to a new file while counting its packets and gathering its flows, then may pad
 * the copy up to the analyser's next checkpoint. A checkpoint takes effect only when the packet at
 * that count is kept, so the padding is a run of frames the analyser skips, followed by one marker
 * it keeps. Run drives this: FramesFor tells whether the link type can be padded, and Count keeps
 * the Tally packet by packet. PadTarget and MarkerAddresses read that Tally, so they come after
 * the last input packet.
 */
#include "padCapture/padCapture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>

#include "capture/classicFile.h"
#include "capture/reader.h"
#include "padCapture/streams.h"
#include "pkg/constants/checkpoints.h"
#include "timepoint/timepoint.h"

namespace padCapture {

namespace {

constexpr uint8_t kUDP = 17;
constexpr uint16_t kMarkerPort = 9;  // discard: opens no tunnel
// A snapshot length below this would cut the padding frames; real packets are never longer
// than the input's snapshot length, so raising it changes none of them.
constexpr int kMinSnapLength = 128;
// The 0x02 bit marks both as locally administered addresses, which no manufacturer assigns.
constexpr std::array<uint8_t, 6> kOwnMac = {0x02, 0, 0, 0, 0, 0x01};
constexpr std::array<uint8_t, 6> kPeerMac = {0x02, 0, 0, 0, 0, 0x02};
constexpr std::array<uint8_t, 6> kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}

void Append(Bytes& b, std::span<const uint8_t> more) {
  b.insert(b.end(), more.begin(), more.end());
}

// A 20-byte header without options (0x45: version 4, five 32-bit words), then the payload. The
// total length has 16 bits, so the payload may have at most 65515 bytes.
Bytes Ipv4Packet(uint8_t protocol, const Bytes& payload, std::array<uint8_t, 4> src,
                 std::array<uint8_t, 4> dst) {
  Bytes h;
  h.push_back(0x45);
  h.push_back(0);
  Put16(h, static_cast<uint16_t>(20 + payload.size()));
  Put16(h, 0);  // identification
  Put16(h, 0);  // flags and fragment offset: not a fragment
  h.push_back(64);
  h.push_back(protocol);
  Put16(h, 0);  // checksum, below
  Append(h, src);
  Append(h, dst);
  uint32_t sum = 0;
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  const uint16_t check = static_cast<uint16_t>(~sum);
  h[10] = static_cast<uint8_t>(check >> 8);
  h[11] = static_cast<uint8_t>(check);
  Append(h, payload);
  return h;
}

Bytes UdpMarker(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  Bytes udp;
  Put16(udp, kMarkerPort);
  Put16(udp, kMarkerPort);
  Put16(udp, 8);
  Put16(udp, 0);  // no checksum
  return Ipv4Packet(kUDP, udp, src, dst);
}

Bytes IcmpEcho(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  // With identifier and sequence zero, 0x0800 is the only other word that counts, and its
  // complement is 0xF7FF.
  Bytes echo = {8, 0, 0xF7, 0xFF, 0, 0, 0, 0};  // echo request, checksum set
  return Ipv4Packet(1, echo, src, dst);
}

Bytes ArpRequest(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst) {
  Bytes arp;
  Put16(arp, 1);       // Ethernet
  Put16(arp, 0x0800);  // IPv4
  arp.push_back(6);
  arp.push_back(4);
  Put16(arp, 1);  // request
  Append(arp, kOwnMac);
  Append(arp, src);
  // The target's hardware address is what a request asks for, so it stays zero.
  Append(arp, std::array<uint8_t, 6>{});
  Append(arp, dst);
  return arp;
}

Bytes EthernetHeader(const std::array<uint8_t, 6>& dst, uint16_t etherType) {
  Bytes h;
  h.reserve(14);
  for (uint8_t b : dst) h.push_back(b);
  for (uint8_t b : kOwnMac) h.push_back(b);
  Put16(h, etherType);
  return h;
}

// Linux cooked headers: an outgoing packet of an Ethernet device.
Bytes SllHeader(uint16_t etherType) {
  Bytes h;
  Put16(h, 4);  // sent by us
  Put16(h, 1);  // ARPHRD_ETHER
  Put16(h, 6);
  Append(h, kOwnMac);
  // The address field has eight bytes: the six that the length announces and these two of filling.
  Put16(h, 0);
  Put16(h, etherType);
  return h;
}

Bytes Sll2Header(uint16_t etherType) {
  Bytes h;
  Put16(h, etherType);
  Put16(h, 0);  // reserved
  Put32(h, 1);  // interface index
  Put16(h, 1);  // ARPHRD_ETHER
  // Packet type 4 (sent by us), then the address length; each takes one byte here, not two as in
  // the older cooked header.
  h.push_back(4);
  h.push_back(6);
  Append(h, kOwnMac);
  Put16(h, 0);
  return h;
}

// Link type 108 stores the address family in network order; link type 0 uses the capturing host's
// order, written here as little-endian.
Bytes LoopbackHeader(bool networkOrder) {
  return networkOrder ? Bytes{0, 0, 0, 2} : Bytes{2, 0, 0, 0};  // AF_INET
}

Bytes Ipv6Header(uint8_t next, size_t payloadLength) {
  Bytes h;
  Put32(h, 0x60000000);
  Put16(h, static_cast<uint16_t>(payloadLength));
  h.push_back(next);
  h.push_back(64);
  h.resize(40, 0);  // the unspecified address at both ends
  return h;
}

Bytes Concat(Bytes a, const Bytes& b) {
  Append(a, b);
  return a;
}

// Each pair is the filler, then the marker. Where the link header names an EtherType the filler is
// ARP, which is no IPv4 at all; elsewhere it is an ICMP echo, which is IPv4 but neither TCP nor
// UDP, or for link type 229 a bare IPv6 header.
std::optional<Frames> BuildFrames(int linkType, std::array<uint8_t, 4> src,
                                  std::array<uint8_t, 4> dst) {
  const Bytes udp = UdpMarker(src, dst);
  const Bytes icmp = IcmpEcho(src, dst);
  const Bytes arp = ArpRequest(src, dst);
  switch (linkType) {
    case 1:
      return Frames{Concat(EthernetHeader(kBroadcastMac, 0x0806), arp),
                    Concat(EthernetHeader(kPeerMac, 0x0800), udp)};
    case 113:
      return Frames{Concat(SllHeader(0x0806), arp), Concat(SllHeader(0x0800), udp)};
    case 276:
      return Frames{Concat(Sll2Header(0x0806), arp), Concat(Sll2Header(0x0800), udp)};
    case 0:
    case 108:
      return Frames{Concat(LoopbackHeader(linkType == 108), icmp),
                    Concat(LoopbackHeader(linkType == 108), udp)};
    case 12:
    case 14:
    case 101:
    case 228:
      return Frames{icmp, udp};
    case 229:  // IPv6 only: no next header, and IPv4 in IPv6 for the marker
      return Frames{Ipv6Header(59, 0), Concat(Ipv6Header(4, udp.size()), udp)};
    default:
      return std::nullopt;
  }
}

uint32_t AddressNumber(const std::array<uint8_t, 4>& a) {
  return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | a[3];
}

std::array<uint8_t, 4> AddressOf(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

bool InMarkerRange(const std::array<uint8_t, 4>& a) { return a[0] == 198 && (a[1] & 0xFE) == 18; }

std::string AddressText(const std::array<uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

std::string MarkerText(const std::array<std::array<uint8_t, 4>, 2>& m) {
  std::string port;
  decoder::AppendPortText(port, kMarkerPort, decoder::UdpPortNameId(kMarkerPort));
  return AddressText(m[0]) + "--" + AddressText(m[1]) + "--UDP--" + port + "--" + port;
}

}  // namespace

bool Retained(const decoder::Layers& layers) {
  return packetAnalyzer::IsRetained(packetAnalyzer::TupleOf(layers), timepoint::Timestamp{0});
}

std::optional<Frames> FramesFor(int linkType, std::array<uint8_t, 4> markerSrc,
                                std::array<uint8_t, 4> markerDst) {
  std::optional<Frames> frames = BuildFrames(linkType, markerSrc, markerDst);
  if (!frames) return std::nullopt;
  // Both frames are checked against the analyser's own decoder: the filler must decode
  // cleanly and be skipped, the marker must be kept.
  decoder::Layers layers;
  decoder::Decode(frames->filler, linkType, layers);
  if (layers.failure || Retained(layers)) return std::nullopt;
  decoder::Decode(frames->marker, linkType, layers);
  // Comparing the source address makes sure that the decoder found the marker's own IPv4 header.
  if (layers.failure || !Retained(layers) || layers.ipv4.src != markerSrc) return std::nullopt;
  return frames;
}

// Returns whether the analyser keeps the packet, which is Run's sign to add it to the flows.
// Skipped packets raise t.packets too, since checkpoints are counted over all of them, and their
// marker-range addresses are noted as well, so that MarkerAddresses avoids them.
bool Count(Tally& t, const decoder::Layers& layers, const packetAnalyzer::FlowTuple& tuple) {
  ++t.packets;
  if (layers.hasIPv4) {
    if (InMarkerRange(layers.ipv4.src))
      t.markerRangeAddresses.insert(AddressNumber(layers.ipv4.src));
    if (InMarkerRange(layers.ipv4.dst))
      t.markerRangeAddresses.insert(AddressNumber(layers.ipv4.dst));
  }
  if (!packetAnalyzer::IsRetained(tuple, timepoint::Timestamp{0})) return false;
  ++t.retained;
  ++t.retainedSinceCheckpoint;
  // The analyser takes a checkpoint at a count only when the packet of that count is kept.
  const auto& cps = constants::kCheckpointCounts;
  // Only kept packets get here, so one that is skipped at a checkpoint count passes it without
  // effect. The packet at the count is itself judged, hence the counter restarts at 0, not 1.
  if (std::find(cps.begin(), cps.end(), t.packets) != cps.end()) {
    t.checkpoints.push_back(t.packets);
    t.retainedSinceCheckpoint = 0;
  }
  return true;
}

int64_t PadTarget(const Tally& t) {
  // 0 means no padding, for one of two reasons that Run tells apart by retainedSinceCheckpoint:
  // nothing kept since the last checkpoint, or no count left above the packets.
  if (t.retainedSinceCheckpoint == 0) return 0;
  for (int64_t c : constants::kCheckpointCounts) {
    // Strictly greater: were the counts 100 and 200, a capture of 100 packets whose last is
    // skipped has missed 100 and must go on to 200. The first match is the nearest only while the
    // counts ascend.
    if (c > t.packets) return c;
  }
  return 0;
}

std::array<std::array<uint8_t, 4>, 2> MarkerAddresses(const Tally& t) {
  std::array<std::array<uint8_t, 4>, 2> out{};
  for (int i = 0; i < 2; ++i) {
    const uint32_t base = AddressNumber({198, static_cast<uint8_t>(18 + i), 0, 0});
    uint32_t n = base + 1;
    while (t.markerRangeAddresses.count(n) != 0 && n < base + 0xFFFE) ++n;
    out[i] = AddressOf(n);
  }
  return out;
}

namespace {

// The libpcap file header of a capture of this link type and snapshot length with times in
// nanoseconds, as libpcap writes it.
std::optional<std::vector<uint8_t>> FileHeader(int linkType, int snapLength) {
  // libpcap writes the header itself, into a stream in memory; a dead handle is enough, since no
  // packet is captured.
  pcap_t* dead =
      pcap_open_dead_with_tstamp_precision(linkType, snapLength, PCAP_TSTAMP_PRECISION_NANO);
  if (dead == nullptr) return std::nullopt;
  char* text = nullptr;
  size_t size = 0;
  FILE* memory = open_memstream(&text, &size);
  pcap_dumper_t* dumper = memory == nullptr ? nullptr : pcap_dump_fopen(dead, memory);
  std::optional<std::vector<uint8_t>> header;
  if (dumper != nullptr) {
    // text and size are valid only once the stream is flushed or closed, so the copy comes after.
    pcap_dump_close(dumper);  // closes the stream too
    header.emplace(text, text + size);
  } else if (memory != nullptr) {
    std::fclose(memory);
  }
  std::free(text);
  pcap_close(dead);
  return header;
}

// Rewrites the progress file: the packets and bytes read so far (through a new file renamed
// into place, so that a reader never sees half of it).
void WriteProgress(const std::string& path, int64_t packets, int64_t bytes, bool done) {
  const std::string temp = path + ".new";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "packets=%lld\nbytes=%lld\ndone=%d\n", static_cast<long long>(packets),
               static_cast<long long>(bytes), done ? 1 : 0);
  // Renamed only after a clean fclose, so a full disk leaves the earlier progress in place.
  if (std::fclose(f) == 0) std::rename(temp.c_str(), path.c_str());
}

// The reason libpcap gives for a pcapng file whose interfaces have different link types.
bool MixedLinkTypes(const std::string& readError) {
  // Goes by libpcap's wording. Should that differ, Run takes the failure for a plain read error
  // and carries on with what it has read.
  return readError.find("different from the type of the first interface") != std::string::npos;
}

}  // namespace

// A returned text means that the run failed. An input that breaks off does not count as that: the
// cause goes to r.readError, and the packets read until then are still copied, counted and padded.
// Mixed link types are the exception.
std::optional<std::string> Run(const Options& options, Result& r) {
  r = Result{};
  r.filter = options.filter;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* in = pcap_open_offline_with_tstamp_precision(options.in.c_str(),
                                                       PCAP_TSTAMP_PRECISION_NANO, errbuf);
  if (in == nullptr) return "open " + options.in + ": " + errbuf;
  // Closes the input on every return below. It is declared before freeProgram and so destroyed
  // after it.
  struct HandleCloser {
    pcap_t* p;
    ~HandleCloser() { pcap_close(p); }
  } closeIn{in};
  r.linkType = pcap_datalink(in);
  // These addresses only serve as a probe of whether the link type can be framed and decoded; the
  // real ones are chosen after the last packet.
  const bool decodable = FramesFor(r.linkType, {198, 18, 0, 1}, {198, 19, 0, 1}).has_value();

  bpf_program program{};
  const bool filtered = !options.filter.empty();
  if (filtered &&
      pcap_compile(in, &program, options.filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return "filter \"" + options.filter + "\": " + pcap_geterr(in);
  }
  struct ProgramFreer {
    bpf_program* p;
    bool used;
    ~ProgramFreer() {
      if (used) pcap_freecode(p);
    }
  } freeProgram{&program, filtered};

  // A regular classic file whose records go to the analyser as they are: its own bytes are
  // passed through, header included, and the padding follows in its own format. Anything
  // else (pcapng, a pipe, a filter, a snapshot length too small for the padding frames) is
  // written record by record as a file of nanosecond times.
  const std::optional<capture::ClassicLayout> layout = capture::ClassicLayoutOf(in);
  const bool passThrough = layout && !filtered && pcap_snapshot(in) >= kMinSnapLength;
  RecordFormat format;
  std::vector<uint8_t> header;
  if (passThrough) {
    // Padding records must match the records copied ahead of them in byte order and time
    // resolution.
    format.swapped = layout->swapped;
    // The file's own resolution: libpcap scales its fractions up to nanoseconds, or not.
    format.nano = layout->scale == capture::ClassicLayout::Scale::None;
    header.resize(static_cast<size_t>(layout->firstRecord));
    // pread leaves the descriptor's position alone, so reading goes on from where libpcap stood.
    if (::pread(layout->fd, header.data(), header.size(), 0) !=
        static_cast<ssize_t>(header.size())) {
      return "read " + options.in + ": " + ErrnoText(errno);
    }
  } else {
    auto made = FileHeader(r.linkType, std::max(pcap_snapshot(in), kMinSnapLength));
    if (!made) return "write " + options.out + ": cannot make the capture file header";
    header = std::move(*made);
  }

  Output out;
  if (!out.Open(options.out)) return out.Error();
  out.Write(header);

  Tally t;
  flowsTable::Table flows(options.localAddress);
  decoder::Layers layers;
  InputReader reader(in, layout);
  off_t passedTo = passThrough ? layout->firstRecord : 0;  // input bytes passed through
  // Passed on in steps of the pipe's size, so that the reader never waits for a whole step.
  constexpr off_t kPassBlock = off_t{1} << 20;
  int64_t read = 0;
  // Bytes read, where the reader cannot tell the offset: as a classic file holds them.
  int64_t readBytes = 24;
  int64_t lastSec = 0, lastFrac = 0;
  // The progress file is rewritten at most this often (the clock is read every 64 packets).
  constexpr int64_t kProgressMs = 250;
  int64_t progressDueMs = 0;
  capture::RawFrame p;
  uint8_t record[capture::kRecordHeaderSize];
  // A failed output ends the loop without a text here; the error is returned at the close below.
  while (!out.Failed()) {
    const int rc = reader.Next(p);
    if (rc == PCAP_ERROR_BREAK) break;  // end of file
    if (rc != 1) {
      r.readError = reader.ErrorText();
      break;
    }
    ++read;
    readBytes += int64_t{p.capturedLength} + int64_t{capture::kRecordHeaderSize};
    if (!options.progressPath.empty() && (read & 0x3F) == 0) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
      const int64_t nowMs = int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
      if (nowMs >= progressDueMs) {
        WriteProgress(options.progressPath, read, reader.End() >= 0 ? reader.End() : readBytes,
                      false);
        progressDueMs = nowMs + kProgressMs;
      }
    }
    if (filtered) {
      pcap_pkthdr h{};
      h.ts.tv_sec = static_cast<time_t>(p.sec);
      // The input was opened for nanoseconds, so tv_usec carries nanoseconds despite its name.
      h.ts.tv_usec = static_cast<suseconds_t>(p.frac);
      h.caplen = p.capturedLength;
      h.len = p.wireLength;
      if (pcap_offline_filter(&program, &h, p.bytes) == 0) {
        ++r.filteredOut;
        // A filtered packet enters neither the tally nor the output, so checkpoint counts are
        // those of the written file. read still counts it, as progress is about the input.
        continue;
      }
    }
    const std::span<const uint8_t> frame(p.bytes, p.capturedLength);
    decoder::Decode(frame, r.linkType, layers);
    const packetAnalyzer::FlowTuple tuple = packetAnalyzer::TupleOf(layers);
    if (Count(t, layers, tuple)) {
      flows.Add(tuple,
                flowsTable::FactsOf(layers, frame, capture::CaptureTime(p.sec, p.frac, true).ns));
    }
    lastSec = p.sec;
    lastFrac = p.frac;
    if (passThrough) {
      if (reader.End() - passedTo >= kPassBlock) {
        out.PassThrough(layout->fd, passedTo, reader.End());
        passedTo = reader.End();
      }
    } else {
      AppendRecordHeader(record, format, p.sec, p.frac, p.capturedLength, p.wireLength);
      out.Write(record);
      out.Write(frame);
    }
  }
  // Passes on what came after the last full step; it has to be out before the padding is written.
  if (passThrough && !out.Failed() && reader.End() > passedTo) {
    out.PassThrough(layout->fd, passedTo, reader.End());
  }
  if (!options.progressPath.empty()) {
    WriteProgress(options.progressPath, read, reader.End() >= 0 ? reader.End() : readBytes, true);
  }
  if (MixedLinkTypes(r.readError)) {
    out.Close();
    const char* name = pcap_datalink_val_to_name(r.linkType);
    return options.in + ": interfaces of different link types in one pcapng file (the first " +
           std::to_string(r.linkType) + (name != nullptr ? std::string(" ") + name : "") + "; " +
           r.readError +
           "): not supported, the analyser reads one link type per capture; split the file "
           "by interface first";
  }

  r.packets = t.packets;
  r.retained = t.retained;
  r.flows = static_cast<int64_t>(flows.Size());
  r.checkpoints = t.checkpoints;
  // Padding has to be wanted, possible for the link type and useful. The notes below test these in
  // the same order, so the first obstacle is the one named.
  const int64_t target = options.pad && decodable ? PadTarget(t) : 0;
  if (!options.pad) {
    r.note = "not padded (as asked)";
  } else if (!decodable) {
    r.note = "link type " + std::to_string(r.linkType) + ": the analyser decodes no packet of it";
  } else if (target == 0 && t.retainedSinceCheckpoint == 0) {
    r.note = t.retained == 0 ? "no IPv4 TCP or UDP packet: no flow to judge"
                             : "every flow is judged at the last checkpoint already";
  } else if (target == 0) {
    r.note = "beyond the last checkpoint: cannot be padded";
  }
  if (target > 0 && !out.Failed()) {
    const auto marker = MarkerAddresses(t);
    // Dereferenced unchecked: a target above 0 implies decodable, and these frames differ from the
    // probed ones only in their addresses.
    const Frames frames = *FramesFor(r.linkType, marker[0], marker[1]);
    // A last packet stamped zero gives padding at second 1.
    if (lastSec == 0 && lastFrac == 0) lastSec = 1;
    const auto fillerSize = static_cast<uint32_t>(frames.filler.size());
    AppendRecordHeader(record, format, lastSec, lastFrac, fillerSize, fillerSize);
    // Fillers stop one short of the target: with 150 packets and target 200 they are packets 151
    // to 199, 49 frames, and the marker is packet 200. All share one record header, with the last
    // packet's time.
    for (int64_t n = t.packets + 1; n < target && !out.Failed(); ++n) {
      out.Write(record);
      out.Write(frames.filler);
      ++r.fillers;
    }
    const auto markerSize = static_cast<uint32_t>(frames.marker.size());
    AppendRecordHeader(record, format, lastSec, lastFrac, markerSize, markerSize);
    out.Write(record);
    out.Write(frames.marker);
    r.paddedTo = target;
    r.marker = MarkerText(marker);
    // Count never saw the marker, so its checkpoint is added here.
    r.checkpoints.push_back(target);
  } else {
    // Without padding, what follows the last checkpoint stays unjudged; with no checkpoint at all
    // that is the whole capture.
    const int64_t lastCheckpoint = r.checkpoints.empty() ? 0 : r.checkpoints.back();
    r.unjudgedPackets = t.packets - lastCheckpoint;
    r.unjudgedRetained = t.retainedSinceCheckpoint;
  }

  // The capture is closed before the tables are written, so a failed output leaves no new table.
  // An error in the columns also skips the CSV.
  if (!out.Close()) return out.Error();
  if (!options.flowsColumnsPath.empty()) {
    if (auto e = flowsTable::WriteColumns(flows, options.flowsColumnsPath)) return e;
  }
  if (!options.flowsPath.empty()) return flowsTable::Write(flows, options.flowsPath);
  return std::nullopt;
}

std::string ReportText(const Result& r) {
  std::string s;
  auto line = [&s](const char* key, const std::string& value) {
    s += key;
    s += '=';
    s += value;
    s += '\n';
  };
  std::string cps;
  for (int64_t c : r.checkpoints) cps += (cps.empty() ? "" : ",") + std::to_string(c);
  line("version", FLOWANALYZER_VERSION);
  line("link_type", std::to_string(r.linkType));
  line("packets", std::to_string(r.packets));
  line("retained", std::to_string(r.retained));
  line("flows", std::to_string(r.flows));
  line("padded_to", std::to_string(r.paddedTo));
  line("fillers", std::to_string(r.fillers));
  line("checkpoints", cps);
  line("unjudged_packets", std::to_string(r.unjudgedPackets));
  line("unjudged_retained", std::to_string(r.unjudgedRetained));
  line("marker", r.marker);
  line("note", r.note);
  // Error texts and filters can hold line feeds, which would break the form of one line per key.
  std::string readError = r.readError;
  std::replace(readError.begin(), readError.end(), '\n', ' ');
  line("read_error", readError);
  std::string filter = r.filter;
  std::replace(filter.begin(), filter.end(), '\n', ' ');
  line("filter", filter);
  line("filtered_out", std::to_string(r.filteredOut));
  return s;
}

std::optional<std::string> WriteReport(const std::string& path, const std::string& text) {
  Output out;
  if (!out.Open(path)) return out.Error();
  // As in Run, a failed write shows at Close, so no result is looked at here.
  out.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  if (!out.Close()) return out.Error();
  return std::nullopt;
}

}  // namespace padCapture
