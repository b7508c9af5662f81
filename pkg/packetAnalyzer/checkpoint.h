// The work done at a checkpoint count: selecting the flows and taking what their reports and
// the statistics file read (the snapshot), then classifying and reporting the flows and
// rewriting the statistics file from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ml/classifier.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/statsFile/statsFile.h"

namespace packetAnalyzer {

// The directory of the statistics file, made by the analyser at start-up.
inline constexpr const char* kOutputDirectory = "flowOutput";

// What a checkpoint's outputs read, taken at its count and then independent of the flow
// table: each saved flow's key text and report row (ml::ReportRow), packed by rowCodec (in
// a few hundred bytes per flow), the order of the reports and the counts at the checkpoint.
class CheckpointSnapshot {
 public:
  CheckpointSnapshot() = default;
  CheckpointSnapshot(CheckpointSnapshot&&) = default;
  CheckpointSnapshot& operator=(CheckpointSnapshot&&) = default;

  // Room for this many rows in all.
  void ReserveRows(size_t rows) { rows_.reserve(rows); }
  // Appends the next saved flow.
  void AddRow(std::string_view key, const ml::ReportRow& row);
  // The saved flows, in the order they were saved.
  size_t Rows() const { return rowCount_; }
  // Saved flow i's key text and row; the texts are views of the snapshot's own bytes.
  void Row(size_t i, std::string_view& key, ml::ReportRow& row) const;
  // The flow's packet count (flowLength) in row i, 0 when it does not fit 32 bits.
  uint32_t PacketsOf(size_t i) const;

  // A row as it is packed, for another snapshot to copy.
  struct PackedRow {
    uint32_t packets = 0;  // as PacketsOf
    const uint8_t* bytes = nullptr;
    uint32_t size = 0;
  };
  // Reads the rows once more, in order, freeing each block once its rows are passed: the
  // next checkpoint copies the rows of unchanged flows from them. StartPass frees the indices
  // (Row, PacketsOf and reported are gone); NextPassed gives the next row, at most Rows()
  // times, its bytes valid until the next call.
  void StartPass();
  PackedRow NextPassed();
  // Appends a row of another snapshot (a flow unchanged since).
  void AddPackedRow(const PackedRow& row);

  // The memory the snapshot holds: its packed rows and its indices.
  size_t PackedBytes() const {
    return blockBytes_ + rows_.capacity() * sizeof(rows_[0]) +
           blockEnds_.capacity() * sizeof(blockEnds_[0]) +
           reported.capacity() * sizeof(reported[0]);
  }

  std::vector<uint32_t> reported;  // indices of the flows reported, in the table's order
  size_t flows = 0;                // flows in the table at the checkpoint
  int64_t packets = 0;             // packets counted at the checkpoint
  std::string fileName;            // the statistics file, without ".csv"
  // Whether another checkpoint can follow, whose snapshot would copy rows from this one: kept
  // by the reporter once written only then, else freed at once.
  bool keepForNext = false;

 private:
  // A larger row has a block of its own. Blocks are freed one by one as the next checkpoint
  // passes them, while that one's grow: small blocks keep the two from adding up.
  static constexpr size_t kBlockBytes = size_t{256} << 10;
  // Before each packed row, its head: its size and its packet count, as variable-length
  // numbers (rowCodec::PutVarint), at most this many bytes.
  static constexpr size_t kMaxRowHeadBytes = size_t{2} * 5;
  uint8_t* Allocate(size_t bytes);
  // Enters the row whose head is at `at`.
  void EnterRow(const uint8_t* at);
  // Reads the head at p: the row's size and packet count; returns the row's bytes.
  static const uint8_t* ReadHead(const uint8_t* p, uint32_t& size, uint32_t& packets);

  // The rows in blocks that never move (no copy of what is already packed when more is
  // needed); rows_ points at each row's head.
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<size_t> blockEnds_;  // the bytes used in each block before the last
  size_t blockUsed_ = 0;
  size_t blockSize_ = 0;
  size_t blockBytes_ = 0;  // of all blocks
  std::vector<const uint8_t*> rows_;
  size_t rowCount_ = 0;
  size_t passBlock_ = 0;  // NextPassed's place
  size_t passOffset_ = 0;
};

// Selects the flows that qualify now (adding new ones to flowSave), brings the statistics of
// the flows read up to date and takes the snapshot of the checkpoint. previous is the last
// checkpoint's snapshot, if it was kept (the reporter's, once written): a saved flow whose
// packet count is the same as there has not changed since (a record changes only with a
// packet it counts), and its row is copied from there as it is packed. previous is freed on
// the way.
CheckpointSnapshot TakeSnapshot(Analyzer& a,
                                std::optional<CheckpointSnapshot> previous = std::nullopt);

// Classifies and reports the snapshot's reported flows and rewrites the statistics file with
// all its flows. The error of a failed rewrite (the reports are written).
std::optional<statsFile::SaveError> WriteCheckpoint(const CheckpointSnapshot& s,
                                                    const ml::Model& model);

// Ends the run for a failed rewrite of the statistics file: the fatal line "<message><error>".
[[noreturn]] void SaveFailed(const statsFile::SaveError& e);

// Takes the checkpoint here: the snapshot, then its outputs, ending the run when the rewrite
// fails. (The analyser hands the snapshot to its reporter instead when it has one.)
void Checkpoint(Analyzer& a);

}  // namespace packetAnalyzer
