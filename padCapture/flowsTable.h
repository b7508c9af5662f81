// The flows table: every IPv4 TCP and UDP flow of a capture as the analyser forms them (its
// tuple, its direction rules, its retention test), with counts over all of each flow's
// packets, kept in the order of the flows' first packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/decoder.h"
#include "pkg/packetAnalyzer/flowTuple.h"

namespace flowsTable {

// The sides of a flow: 0 sends from the key's first address, 1 from its second.
inline constexpr uint8_t kSrcSide = 0;
inline constexpr uint8_t kDstSide = 1;

// How far a flow's TCP opening went.
enum class Opening : uint8_t { None, Syn, SynAck, Done };

// One flow's counters, in one flat record. The arrays are indexed by side.
struct Flow {
  packetAnalyzer::FlowTuple key;
  uint8_t firstFlags = 0;         // TCP flags of the first packet (0 for UDP)
  uint8_t clientSide = kSrcSide;  // the first packet's sender, or the first SYN's
  uint8_t synSide = kSrcSide;     // the sender of the first SYN without ACK
  Opening opening = Opening::None;
  std::array<int64_t, 2> packets{};
  std::array<int64_t, 2> bytes{};    // captured lengths of the frames
  std::array<int64_t, 2> payload{};  // transport payload, as the headers give it
  std::array<int64_t, 2> rst{};
  int64_t syn = 0;  // SYN without ACK
  int64_t synAck = 0;
  int64_t fin = 0;
  int64_t firstNs = 0;  // capture times, nanoseconds since the epoch
  int64_t lastNs = 0;
};

// What a packet adds to its flow besides its tuple.
struct PacketFacts {
  int64_t capturedLength = 0;
  int64_t timeNs = 0;
  int64_t payload = 0;
  bool hasFlags = false;  // a TCP flow's packet whose flags byte was captured
  uint8_t tcpFlags = 0;
};

// The facts of a decoded packet. The transport layer is the one right after the first IPv4
// layer when its protocol is that layer's; its payload is what the IPv4 total length leaves
// after the two headers (also where the capture cut the packet short).
PacketFacts FactsOf(const decoder::Layers& layers, std::span<const uint8_t> frame, int64_t timeNs);

class Table {
 public:
  // The analyser's default direction mode, or with localAddress its local-address mode.
  explicit Table(std::optional<std::array<uint8_t, 4>> localAddress = std::nullopt);
  Table(std::optional<std::array<uint8_t, 4>> localAddress, packetAnalyzer::HashSeed seed);
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Adds a packet the analyser retains (its tuple as packetAnalyzer::TupleOf makes it): to
  // the flow the analyser puts it in, which it starts when there is none.
  void Add(const packetAnalyzer::FlowTuple& tuple, const PacketFacts& packet);

  size_t Size() const { return size_; }
  // The flows in the order of their first packets.
  const Flow& At(size_t i) const { return chunks_[i / kChunkFlows][i % kChunkFlows]; }

 private:
  static constexpr size_t kChunkFlows = 4096;
  struct Slot {
    uint32_t ref = 0;  // the flow's place plus one; 0: free
    uint32_t tag = 0;  // the low half of its key's hash
  };
  Flow& Stored(size_t i) { return chunks_[i / kChunkFlows][i % kChunkFlows]; }
  // The flow under key (hash: its hash).
  Flow* Find(const packetAnalyzer::FlowTuple& key, uint64_t hash);
  // The flow under key or under other, a key of the same hash, in one walk; side tells which
  // (the key's source side for key).
  Flow* FindEither(const packetAnalyzer::FlowTuple& key, const packetAnalyzer::FlowTuple& other,
                   uint64_t hash, uint8_t& side);
  Flow& Insert(const packetAnalyzer::FlowTuple& key, uint64_t hash);
  void Grow();

  std::optional<std::array<uint8_t, 4>> localAddress_;
  packetAnalyzer::FlowTupleHash hash_;
  std::vector<std::unique_ptr<Flow[]>> chunks_;
  size_t size_ = 0;
  std::vector<Slot> slots_;
};

// A CSV field: quoted (quotes doubled) where it holds a comma, a quote or a line break.
void AppendQuoted(std::string& out, std::string_view field);
// "OP PATH: cause" for an errno.
std::string ErrorText(const char* op, const std::string& path, int err);
// Writes a new file beside path, filled by fill(fd) (false: failed, errno set), renamed over
// path once complete (with the permissions of any new file); an error text naming the file
// and the cause.
std::optional<std::string> WriteThrough(const std::string& path,
                                        const std::function<bool(int)>& fill);
// Text appended to a block that is written to a file whenever it holds about 1 MiB.
class BlockWriter {
 public:
  explicit BlockWriter(int fd) : fd_(fd) { block_.reserve(kBlock + 512); }
  std::string& Block() { return block_; }
  // Writes the block once full (or always, with all); false when a write failed.
  bool Flush(bool all = false);

 private:
  static constexpr size_t kBlock = size_t{1} << 20;
  int fd_;
  bool ok_ = true;
  std::string block_;
};

// The header line and one flow's line, each with its line feed.
std::string_view Header();
void AppendRow(std::string& out, const Flow& f);
// ISO 8601 in UTC with nanoseconds: 2026-12-31T16:27:33.123456789Z.
void AppendIsoTime(std::string& out, int64_t ns);

// Writes the table to path: to a new file beside it, renamed over path once complete. An
// error text naming the file and the cause.
std::optional<std::string> Write(const Table& table, const std::string& path);

// The same table in columns, for a reader that maps each column as an array: a text head
// (kColumnsMagic, "rows N", one "NAME TYPE" line per column, an empty line), then each column
// whole, in the head's order: the key and the four other text columns of the CSV (S<width>:
// each text NUL-padded to the column's width, the widest text's, at least 1), then the CSV's
// number columns after client_ip (<i8: little-endian int64). The ISO times are not kept: they
// are the nanoseconds'. Written as Write does.
inline constexpr const char* kColumnsMagic = "flowanalyzer flows columns 1";
std::optional<std::string> WriteColumns(const Table& table, const std::string& path);

}  // namespace flowsTable
