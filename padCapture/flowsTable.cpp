/*
 * Groups decoded IPv4 TCP and UDP packets into flows and writes the result as CSV rows or as whole
 * columns. FactsOf reduces a frame to the few figures a flow needs; Table::Add finds or creates
 * the flow through an open-addressing hash index and lets Update add those figures to one of its
 * two sides. Flows live in fixed-size chunks, while the index holds only small slots pointing at
 * them. Once the packets are in, Write and WriteColumns walk the table in storage order and send
 * their bytes through BlockWriter into a temporary file, which WriteThrough renames into place.
 */
#include "padCapture/flowsTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "pkg/packetAnalyzer/packetSummary.h"
#include "platform/errnoText.h"
#include "platform/writeAll.h"
#include "textform/textform.h"

namespace flowsTable {

namespace {

using packetAnalyzer::FlowTuple;

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;
constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSynFlag = 0x02;
constexpr uint8_t kRstFlag = 0x04;
constexpr uint8_t kAck = 0x10;
constexpr size_t kFirstSlots = 1024;

// Reads a big-endian number: the bytes 0x05 0xDC give 1280 + 220 = 1500. There is no bounds check,
// so the caller must know that at + 1 lies inside the frame.
uint16_t Load16(std::span<const uint8_t> frame, size_t at) {
  return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]);
}

// The bytes of an IPv4 packet of ipLength after headers of headerBytes (none when the
// headers claim more).
int64_t PayloadAfter(int64_t ipLength, int64_t headerBytes) {
  return ipLength > headerBytes ? ipLength - headerBytes : 0;
}

// Adds the packet to its flow on side.
void Update(Flow& f, uint8_t side, const PacketFacts& p) {
  // This is the time of the packet added last, not the greatest time: packets out of time order
  // can leave lastNs below firstNs.
  f.lastNs = p.timeNs;
  ++f.packets[side];
  // Bytes count what was captured, while payload comes from the lengths in the headers, so a
  // capture with a short snap length can show more payload than bytes.
  f.bytes[side] += p.capturedLength;
  f.payload[side] += p.payload;
  // UDP packets, and TCP packets cut before the flags byte, count in the totals above but cannot
  // move the handshake on.
  if (!p.hasFlags) return;
  const uint8_t flags = p.tcpFlags;
  const bool syn = (flags & kSynFlag) != 0;
  const bool ack = (flags & kAck) != 0;
  if (syn && !ack) {
    ++f.syn;
    // Only the first SYN sets the sides; a repeated one is counted and changes nothing else. It
    // also overrides the client guessed from the flow's first packet, which matters when the
    // capture caught a packet of the server first.
    if (f.opening == Opening::None) {
      f.opening = Opening::Syn;
      f.synSide = side;
      f.clientSide = side;
    }
  } else if (syn) {
    ++f.synAck;
    // The answer must come from the side that did not send the SYN, otherwise the handshake stays
    // where it was.
    if (f.opening == Opening::Syn && side != f.synSide) f.opening = Opening::SynAck;
  } else if (ack && (flags & kRstFlag) == 0 && f.opening == Opening::SynAck && side == f.synSide) {
    // The third step is an ACK without SYN or RST from the side that opened, so Done needs all
    // three packets in this order.
    f.opening = Opening::Done;
  }
  if (flags & kRstFlag) ++f.rst[side];
  if (flags & kFin) ++f.fin;
}

// Adds the comma as well, so a row's last field has to be appended without this helper.
void AppendInt(std::string& out, int64_t v) {
  textform::AppendInt(out, v);
  out.push_back(',');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view field) {
  bool quote = false;
  // Only a comma, a double quote or a line break forces quotes. Inside them a double quote is
  // doubled: a"b becomes "a""b".
  for (char c : field) quote = quote || c == ',' || c == '"' || c == '\r' || c == '\n';
  if (!quote) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string ErrorText(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " +
         platform::ErrnoText(err, platform::FirstLetter::AsWritten);
}

// A frame that is not IPv4 TCP or UDP still gets its captured length and time, with no payload and
// no flags.
PacketFacts FactsOf(const decoder::Layers& layers, std::span<const uint8_t> frame, int64_t timeNs) {
  PacketFacts p;
  p.capturedLength = static_cast<int64_t>(frame.size());
  p.timeNs = timeNs;
  if (!layers.hasIPv4) return p;
  size_t at = 0;
  while (at < layers.count && layers.layers[at].type != decoder::LayerType::IPv4) ++at;
  if (at + 1 >= layers.count) return p;
  const decoder::Layer& ip = layers.layers[at];
  const decoder::Layer& transport = layers.layers[at + 1];
  const uint8_t protocol = layers.ipv4.protocol;
  // The protocol number and the decoded layer must agree. A fragment without a transport header,
  // for instance, has the number but no such layer, and so keeps payload 0.
  const bool tcp = protocol == kTcp && transport.type == decoder::LayerType::TCP;
  const bool udp = protocol == kUdp && transport.type == decoder::LayerType::UDP;
  if (!tcp && !udp) return p;
  // A layer with a transport after it holds a whole IPv4 header.
  const uint16_t totalLength = Load16(frame, ip.offset + 2);
  // A total length of 0 occurs when the sending host captures packets before segmentation offload
  // fills it in; the layer's own length then stands in.
  const int64_t ipLength = totalLength != 0 ? totalLength : ip.length;
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  const int64_t ipHeader = int64_t{frame[ip.offset] & 0x0Fu} * 4;
  int64_t transportHeader = 8;
  if (tcp) {
    transportHeader = 20;
    if (transport.length > 12) {
      // The high four bits of byte 12 count 32-bit words: 0x80 gives 8 * 4 = 32. A value below the
      // minimum header of 20 bytes is ignored, and a header cut before this byte counts as 20.
      const int64_t dataOffset = int64_t{frame[transport.offset + 12] >> 4} * 4;
      if (dataOffset > transportHeader) transportHeader = dataOffset;
    }
    if (transport.length > 13) {
      p.hasFlags = true;
      p.tcpFlags = frame[transport.offset + 13];
    }
  }
  // With a total length of 1500, a 20-byte IP header and a 32-byte TCP header, the payload is
  // 1448.
  p.payload = PayloadAfter(ipLength, ipHeader + transportHeader);
  return p;
}

Table::Table(std::optional<std::array<uint8_t, 4>> localAddress)
    : Table(localAddress, packetAnalyzer::RandomHashSeed()) {}

// The first slot count must be a power of two, since lookups use size - 1 as a bit mask; Grow
// keeps this by doubling.
Table::Table(std::optional<std::array<uint8_t, 4>> localAddress, packetAnalyzer::HashSeed seed)
    : localAddress_(localAddress), hash_{seed}, slots_(kFirstSlots) {}

// Passing the key twice makes the second comparison in FindEither pointless, so a match can only
// report the source side, and side is dropped.
Flow* Table::Find(const FlowTuple& key, uint64_t hash) {
  uint8_t side = kSrcSide;
  return FindEither(key, key, hash, side);
}

// Linear probing from the home slot to the first empty one. side is written only on a match, so
// the caller's value survives a miss.
Flow* Table::FindEither(const FlowTuple& key, const FlowTuple& other, uint64_t hash,
                        uint8_t& side) {
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash);
  // The walk ends because Insert keeps at least a quarter of the slots empty. A slot's ref is the
  // flow's index plus one, which leaves 0 to mean empty.
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const Slot s = slots_[i];
    if (s.ref == 0) return nullptr;
    // Comparing tags first avoids loading the flow for most other keys; equal tags prove nothing,
    // so the full key is still compared.
    if (s.tag == tag) {
      Flow& f = Stored(s.ref - 1);
      if (f.key == key) {
        side = kSrcSide;
        return &f;
      }
      if (f.key == other) {
        side = kDstSide;
        return &f;
      }
    }
  }
}

// The caller must have looked the key up without success, because a duplicate is not detected
// here.
Flow& Table::Insert(const FlowTuple& key, uint64_t hash) {
  // Grows before the index would be more than three quarters full: with 1024 slots, the 769th flow
  // gives 769 * 4 = 3076 > 3072. This must precede the mask below, which depends on the slot
  // count.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  // A new chunk is made whenever the earlier ones are exactly full. Stored flows are not moved by
  // this, so growth leaves references to them valid.
  if (size_ % kChunkFlows == 0) chunks_.push_back(std::make_unique<Flow[]>(kChunkFlows));
  Flow& f = Stored(size_);
  f.key = key;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = static_cast<uint32_t>(hash);
  size_t i = tag & mask;
  while (slots_[i].ref != 0) i = (i + 1) & mask;
  slots_[i] = Slot{static_cast<uint32_t>(size_ + 1), tag};
  ++size_;
  return f;
}

// The home slot of a flow is its tag under the mask: a larger index places every flow from
// its tag alone (the index stays below 2^32 slots).
void Table::Grow() {
  std::vector<Slot> old(slots_.size() * 2);
  // After the swap old holds the filled slots and slots_ the empty, doubled index. Flows
  // themselves are not touched.
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.ref == 0) continue;
    size_t i = s.tag & mask;
    while (slots_[i].ref != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

// Finds the packet's flow, or makes it, and settles which side sent the packet. With a local
// address the key is turned into one fixed orientation first; without one, the first packet seen
// decides the orientation.
void Table::Add(const FlowTuple& tuple, const PacketFacts& packet) {
  Flow* flow = nullptr;
  uint8_t side = kSrcSide;
  FlowTuple key = tuple;
  if (localAddress_) {
    // Forward is sent from the local address; the key has that address first.
    if (tuple.src != *localAddress_) {
      key = packetAnalyzer::Reverse(tuple);
      side = kDstSide;
    }
    flow = Find(key, hash_(key));
  } else {
    // The flow of the tuple, else that of its reverse, else a new one under the tuple. A
    // tuple and its reverse hash alike unless the tuple has a second port part; a flow found
    // under both (a tuple that is its own reverse) takes the packet as sent by its source.
    const FlowTuple reverse = packetAnalyzer::Reverse(tuple);
    const uint64_t hash = hash_(tuple);
    if (tuple.partCount < 2) {
      // Both in one walk over the index: at most one of them is stored.
      flow = FindEither(tuple, reverse, hash, side);
    } else {
      // Here the two orientations may hash differently, so each needs its own lookup with its own
      // hash.
      flow = Find(tuple, hash);
      if (flow == nullptr) {
        flow = Find(reverse, hash_(reverse));
        if (flow != nullptr) side = kDstSide;
      }
    }
  }
  if (flow == nullptr) {
    flow = &Insert(key, hash_(key));
    // Set once, from the packet that creates the flow. Its sender is taken as the client until a
    // SYN says otherwise in Update.
    flow->firstNs = packet.timeNs;
    flow->firstFlags = packet.hasFlags ? packet.tcpFlags : 0;
    flow->clientSide = side;
  }
  Update(*flow, side, packet);
}

std::string_view Header() {
  return "flow,src_ip,dst_ip,protocol,src_port,dst_port,client_ip,client_port,"
         "packets,fwd_packets,bwd_packets,bytes,fwd_bytes,bwd_bytes,"
         "payload_bytes,fwd_payload_bytes,bwd_payload_bytes,"
         "first_time,last_time,first_ns,last_ns,syn,synack,rst,fin,fwd_rst,bwd_rst,"
         "first_flags,handshake\n";
}

void AppendIsoTime(std::string& out, int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division rounds toward zero, so times before 1970 need a borrow: -1 ns gives second 0 and
  // fraction -1, which becomes second -1 and fraction 999999999, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1000000000;
    --sec;
  }
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ",
                              tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                              tm.tm_sec, static_cast<long long>(frac));
  out.append(buf, static_cast<size_t>(n));
}

// The fields must stay in the order of Header(), since nothing ties the two together.
void AppendRow(std::string& out, const Flow& f) {
  const FlowTuple& k = f.key;
  std::string key;
  packetAnalyzer::TupleTextAndFields(key, k);
  AppendQuoted(out, key);
  out.push_back(',');
  packetAnalyzer::AppendIPv4(out, k.src);
  out.push_back(',');
  packetAnalyzer::AppendIPv4(out, k.dst);
  out.push_back(',');
  out.append(decoder::ProtocolName(k.protocol));
  out.push_back(',');
  AppendInt(out, k.ports[0].port);
  AppendInt(out, k.ports[1].port);
  const bool clientIsSrc = f.clientSide == kSrcSide;
  packetAnalyzer::AppendIPv4(out, clientIsSrc ? k.src : k.dst);
  out.push_back(',');
  AppendInt(out, clientIsSrc ? k.ports[0].port : k.ports[1].port);
  AppendInt(out, f.packets[0] + f.packets[1]);
  AppendInt(out, f.packets[0]);
  AppendInt(out, f.packets[1]);
  AppendInt(out, f.bytes[0] + f.bytes[1]);
  AppendInt(out, f.bytes[0]);
  AppendInt(out, f.bytes[1]);
  AppendInt(out, f.payload[0] + f.payload[1]);
  AppendInt(out, f.payload[0]);
  AppendInt(out, f.payload[1]);
  AppendIsoTime(out, f.firstNs);
  out.push_back(',');
  AppendIsoTime(out, f.lastNs);
  out.push_back(',');
  AppendInt(out, f.firstNs);
  AppendInt(out, f.lastNs);
  AppendInt(out, f.syn);
  AppendInt(out, f.synAck);
  AppendInt(out, f.rst[0] + f.rst[1]);
  AppendInt(out, f.fin);
  AppendInt(out, f.rst[0]);
  AppendInt(out, f.rst[1]);
  AppendInt(out, f.firstFlags);
  out.push_back(f.opening == Opening::Done ? '1' : '0');
  out.push_back('\n');
}

// Without all, it writes only once the block has reached kBlock. A failure sticks: later calls
// return false without writing, which is what ends the loops of the writers.
bool BlockWriter::Flush(bool all) {
  if (!ok_ || (!all && block_.size() < kBlock)) return ok_;
  ok_ = platform::WriteAll(fd_, block_);
  block_.clear();
  return ok_;
}

std::optional<std::string> WriteThrough(const std::string& path,
                                        const std::function<bool(int)>& fill) {
  // The temporary file sits in the same directory as path, so the rename stays within one file
  // system and replaces the old file in one step.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return ErrorText("write", path, errno);
  // mkstemp makes the file for its owner alone; the table is read like any other output.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool ok = fill(fd);
  // Saved before close can overwrite it, and used only when fill failed; fill must therefore
  // return false with errno still set by the failed call.
  int err = errno;
  // A close can report a write error that was delayed, so it counts as a failure, but it does not
  // replace an earlier cause.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return ErrorText("write", path, err);
  }
  return std::nullopt;
}

namespace {

// The texts of the table's text columns, in their order.
enum TextColumn { kKey, kSrcIp, kDstIp, kProtocol, kClientIp, kTextColumns };
// The names must follow the order of TextColumn, which indexes both this array and the widths.
constexpr std::array<const char*, kTextColumns> kTextNames = {"flow", "src_ip", "dst_ip",
                                                              "protocol", "client_ip"};

void AppendText(std::string& out, const Flow& f, int column) {
  const FlowTuple& k = f.key;
  switch (column) {
    case kKey: {
      thread_local std::string key;  // the key's text is made whole, not appended
      packetAnalyzer::TupleTextAndFields(key, k);
      out.append(key);
      return;
    }
    case kSrcIp:
      packetAnalyzer::AppendIPv4(out, k.src);
      return;
    case kDstIp:
      packetAnalyzer::AppendIPv4(out, k.dst);
      return;
    case kProtocol:
      out.append(decoder::ProtocolName(k.protocol));
      return;
    default:
      packetAnalyzer::AppendIPv4(out, f.clientSide == kSrcSide ? k.src : k.dst);
      return;
  }
}

// The number columns after the text ones, each a function of a flow, in the table's order.
struct NumberColumn {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  int64_t (*value)(const Flow&);
};
bool ClientIsSrc(const Flow& f) { return f.clientSide == kSrcSide; }
// WriteColumns takes both the head lines and the data from this array, so their order cannot drift
// apart. Its names and order also follow Header() without the text and ISO time columns.
constexpr std::array<NumberColumn, 22> kNumberColumns = {{
    {"src_port", [](const Flow& f) -> int64_t { return f.key.ports[0].port; }},
    {"dst_port", [](const Flow& f) -> int64_t { return f.key.ports[1].port; }},
    {"client_port",
     [](const Flow& f) -> int64_t { return f.key.ports[ClientIsSrc(f) ? 0 : 1].port; }},
    {"packets", [](const Flow& f) { return f.packets[0] + f.packets[1]; }},
    {"fwd_packets", [](const Flow& f) { return f.packets[0]; }},
    {"bwd_packets", [](const Flow& f) { return f.packets[1]; }},
    {"bytes", [](const Flow& f) { return f.bytes[0] + f.bytes[1]; }},
    {"fwd_bytes", [](const Flow& f) { return f.bytes[0]; }},
    {"bwd_bytes", [](const Flow& f) { return f.bytes[1]; }},
    {"payload_bytes", [](const Flow& f) { return f.payload[0] + f.payload[1]; }},
    {"fwd_payload_bytes", [](const Flow& f) { return f.payload[0]; }},
    {"bwd_payload_bytes", [](const Flow& f) { return f.payload[1]; }},
    {"first_ns", [](const Flow& f) { return f.firstNs; }},
    {"last_ns", [](const Flow& f) { return f.lastNs; }},
    {"syn", [](const Flow& f) { return f.syn; }},
    {"synack", [](const Flow& f) { return f.synAck; }},
    {"rst", [](const Flow& f) { return f.rst[0] + f.rst[1]; }},
    {"fin", [](const Flow& f) { return f.fin; }},
    {"fwd_rst", [](const Flow& f) { return f.rst[0]; }},
    {"bwd_rst", [](const Flow& f) { return f.rst[1]; }},
    {"first_flags", [](const Flow& f) -> int64_t { return f.firstFlags; }},
    {"handshake", [](const Flow& f) -> int64_t { return f.opening == Opening::Done ? 1 : 0; }},
}};

void AppendLittleEndian(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  // Shifting an unsigned value gives the same bytes on any host: 258 becomes 02 01 and six zero
  // bytes, and -1 becomes eight ff bytes.
  for (int i = 0; i < 8; ++i, u >>= 8) out.push_back(static_cast<char>(u & 0xff));
}

}  // namespace

std::optional<std::string> Write(const Table& table, const std::string& path) {
  return WriteThrough(path, [&table](int fd) {
    BlockWriter out(fd);
    out.Block().append(Header());
    // Flush in the loop condition empties a full block before the next row and stops the loop
    // after a failed write.
    for (size_t i = 0; i < table.Size() && out.Flush(); ++i) AppendRow(out.Block(), table.At(i));
    return out.Flush(true);
  });
}

// Walks the table once for the text widths, which the head must state before any data, and then
// once per column to write it.
std::optional<std::string> WriteColumns(const Table& table, const std::string& path) {
  std::array<size_t, kTextColumns> width{};
  std::string text;
  for (size_t i = 0; i < table.Size(); ++i) {
    for (int c = 0; c < kTextColumns; ++c) {
      text.clear();
      AppendText(text, table.At(i), c);
      width[c] = std::max(width[c], text.size());
    }
  }
  std::string head = std::string(kColumnsMagic) + "\nrows " + std::to_string(table.Size()) + "\n";
  for (int c = 0; c < kTextColumns; ++c) {
    // The width is at least 1, so an empty table still declares S1 rather than a zero-width type.
    head +=
        std::string(kTextNames[c]) + " S" + std::to_string(std::max<size_t>(width[c], 1)) + "\n";
  }
  for (const NumberColumn& c : kNumberColumns) head += std::string(c.name) + " <i8\n";
  // The empty line marks the end of the head; the first column's bytes start right after it.
  head += "\n";
  return WriteThrough(path, [&](int fd) {
    BlockWriter out(fd);
    out.Block().append(head);
    for (int c = 0; c < kTextColumns; ++c) {
      const size_t w = std::max<size_t>(width[c], 1);
      for (size_t i = 0; i < table.Size() && out.Flush(); ++i) {
        std::string& b = out.Block();
        const size_t at = b.size();
        AppendText(b, table.At(i), c);
        // The width is the longest text found in the first pass, so this resize only ever pads and
        // does not cut a text.
        b.resize(at + w, '\0');  // NUL-padded to the column's width
      }
    }
    for (const NumberColumn& c : kNumberColumns) {
      for (size_t i = 0; i < table.Size() && out.Flush(); ++i) {
        AppendLittleEndian(out.Block(), c.value(table.At(i)));
      }
    }
    return out.Flush(true);
  });
}

}  // namespace flowsTable
