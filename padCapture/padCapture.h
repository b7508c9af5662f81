// Padding a capture so that the analyser's last checkpoint judges every flow: the packets
// are copied unchanged, then frames of the capture's own link type that no flow retains are
// appended, and one UDP datagram (the marker, a flow of its own with one packet) as the packet
// whose count is the next checkpoint. It also tells which checkpoints a run on the result
// takes, and how many packets come after the last one.
#pragma once

#include <pcap/pcap.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "decoder/decoder.h"
#include "padCapture/flowsTable.h"
#include "pkg/packetAnalyzer/flowTuple.h"
#include "pkg/packetAnalyzer/packetSummary.h"

namespace padCapture {

// True when the analyser keeps a packet of these layers for a flow (every packet read from
// a file has a capture time).
bool Retained(const decoder::Layers& layers);

// The frame appended as padding (decoded without a failure, retained by no flow) and the
// marker (IPv4 UDP from src port 9 to dst port 9, retained), both of one link type.
struct Frames {
  std::vector<uint8_t> filler;
  std::vector<uint8_t> marker;
};
// Nothing for a link type the analyser decodes no packet of.
std::optional<Frames> FramesFor(int linkType, std::array<uint8_t, 4> markerSrc,
                                std::array<uint8_t, 4> markerDst);

// What a pass over the packets has seen, kept up to date packet by packet.
struct Tally {
  int64_t packets = 0;
  int64_t retained = 0;
  int64_t retainedSinceCheckpoint = 0;  // retained packets after the last checkpoint taken
  std::vector<int64_t> checkpoints;     // the checkpoint counts taken, in order
  // Addresses of the marker's ranges that the capture uses (the marker must not join a flow).
  std::unordered_set<uint32_t> markerRangeAddresses;  // as big-endian numbers
};
// Counts a packet of these layers and tuple (packetAnalyzer::TupleOf); true when the analyser
// retains it.
bool Count(Tally& t, const decoder::Layers& layers, const packetAnalyzer::FlowTuple& tuple);

// The packet count to pad to: 0 when no padding is needed (no packet after the last
// checkpoint taken changed a flow) or none is possible (the capture reaches the last
// checkpoint count); otherwise the checkpoint count the marker lands on.
int64_t PadTarget(const Tally& t);

// Marker addresses that no packet of the capture uses: one from 198.18.0.0/16, one from
// 198.19.0.0/16 (the benchmarking range).
std::array<std::array<uint8_t, 4>, 2> MarkerAddresses(const Tally& t);

struct Options {
  std::string in;                // capture path, "-" for standard input
  std::string out;               // output path (a file or a named pipe), "-" for standard output
  bool pad = true;               // false: the packets only, as they are
  std::string reportPath;        // where to write the run's figures ("" for none)
  std::string flowsPath;         // where to write the flows table ("" for none)
  std::string flowsColumnsPath;  // where to write it in columns (flowsTable::WriteColumns)
  std::string filter;            // a capture filter (libpcap's language) the packets must pass
  // A file rewritten a few times a second with the packets and bytes read so far.
  std::string progressPath;
  // The analyser's local-address direction mode for the flows, with this address.
  std::optional<std::array<uint8_t, 4>> localAddress;
};

struct Result {
  int linkType = -1;
  int64_t packets = 0;               // packets of the input (that pass the filter)
  int64_t retained = 0;              // of them kept by flows
  int64_t flows = 0;                 // flows they form (the marker's not counted)
  int64_t paddedTo = 0;              // 0: not padded
  int64_t fillers = 0;               // padding frames written (the marker not counted)
  std::vector<int64_t> checkpoints;  // taken by a run on the output
  int64_t unjudgedPackets = 0;       // input packets after the last checkpoint of the output
  int64_t unjudgedRetained = 0;      // of them kept by flows
  std::string marker;                // the marker's five-tuple text, when one was written
  std::string readError;             // the input could not be read to its end: why
  std::string filter;                // the filter applied ("" for none)
  int64_t filteredOut = 0;           // packets read that the filter dropped (not counted)
  std::string note;                  // why the capture was not padded, when it was not
};

// Copies (and pads) the input to the output. An error text when the input cannot be opened
// or the output cannot be written; a cut input is no error (Result::readError).
std::optional<std::string> Run(const Options& options, Result& result);

// The figures as "key=value" lines.
std::string ReportText(const Result& r);
// Writes the report text to path; an error text naming the file and the cause.
std::optional<std::string> WriteReport(const std::string& path, const std::string& text);

}  // namespace padCapture
