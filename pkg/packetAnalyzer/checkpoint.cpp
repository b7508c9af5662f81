/*
 * Packs the rows of the saved flows into a snapshot detached from the flow table, then writes the
 * reports and the statistics file from it. TakeSnapshot selects flows, copies unchanged rows from
 * the previous snapshot and packs the others; WriteCheckpoint unpacks them again. Both snapshots
 * follow the order of flowSave, so a row's index names the same flow in each. Once StartPass has
 * run, a snapshot can only be read through NextPassed.
 */
#include "pkg/packetAnalyzer/checkpoint.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "pkg/packetAnalyzer/rowCodec.h"
#include "pkg/statsFile/statsFile.h"

namespace packetAnalyzer {

namespace {

using slots::Key;

static_assert(statsFile::kNumNumberColumns == slots::kNumStatFeatures);

// Tested afresh at each checkpoint: a saved flow that no longer qualifies keeps its row in the
// file but is not reported.
bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) >= kMinPackets && r.Duration(Key("flowDuration")) >= 0;
}

}  // namespace

uint8_t* CheckpointSnapshot::Allocate(size_t bytes) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < bytes) {
    blockSize_ = bytes > kBlockBytes ? bytes : kBlockBytes;
    // Reserved before the block is added, so that recording the previous block's end cannot fail
    // and leave the two lists out of step.
    blockEnds_.reserve(blocks_.size() + 1);
    blocks_.emplace_back(new uint8_t[blockSize_]);
    if (blocks_.size() > 1) blockEnds_.push_back(blockUsed_);
    blockBytes_ += blockSize_;
    blockUsed_ = 0;
  }
  uint8_t* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += bytes;
  return at;
}

void CheckpointSnapshot::EnterRow(const uint8_t* at) {
  rows_.push_back(at);
  // Counted apart from rows_, because StartPass empties that list and Rows must still answer.
  ++rowCount_;
}

const uint8_t* CheckpointSnapshot::ReadHead(const uint8_t* p, uint32_t& size, uint32_t& packets) {
  size = static_cast<uint32_t>(rowCodec::GetVarint(p));
  packets = static_cast<uint32_t>(rowCodec::GetVarint(p));
  return p;
}

void CheckpointSnapshot::AddRow(std::string_view key, const ml::ReportRow& row) {
  // Room for the index first: nothing is taken when that fails.
  if (rows_.size() == rows_.capacity()) rows_.reserve(rows_.empty() ? 1024 : rows_.size() * 2);
  // Packed in place behind room for the largest head, then moved up to the head it has; what
  // it leaves is the next row's.
  const size_t most = kMaxRowHeadBytes + rowCodec::MaxPackedBytes(key, row);
  uint8_t* at = Allocate(most);
  uint8_t* packed = at + kMaxRowHeadBytes;
  const auto size = static_cast<uint32_t>(rowCodec::PackRow(packed, key, row) - packed);
  const int64_t n = row.Integer(Key("flowLength"));
  // Zero marks a count that does not fit, such as 4294967296; TakeSnapshot never copies such a
  // row.
  const uint32_t packets = n > 0 && n <= INT64_C(0xffffffff) ? static_cast<uint32_t>(n) : 0;
  uint8_t* bytes = rowCodec::PutVarint(rowCodec::PutVarint(at, size), packets);
  // The two ranges may overlap, hence memmove: with a head of 3 bytes the row moves from at + 10
  // to at + 3.
  std::memmove(bytes, packed, size);
  blockUsed_ -= most - static_cast<size_t>(bytes + size - at);
  EnterRow(at);
}

void CheckpointSnapshot::AddPackedRow(const PackedRow& row) {
  if (rows_.size() == rows_.capacity()) rows_.reserve(rows_.empty() ? 1024 : rows_.size() * 2);
  uint8_t* at = Allocate(kMaxRowHeadBytes + row.size);
  uint8_t* bytes = rowCodec::PutVarint(rowCodec::PutVarint(at, row.size), row.packets);
  std::memcpy(bytes, row.bytes, row.size);
  // The row's size is exact here, so only the unused part of the head's room goes back.
  blockUsed_ -= kMaxRowHeadBytes - static_cast<size_t>(bytes - at);
  EnterRow(at);
}

void CheckpointSnapshot::Row(size_t i, std::string_view& key, ml::ReportRow& row) const {
  uint32_t size = 0;
  uint32_t packets = 0;
  rowCodec::UnpackRow(ReadHead(rows_[i], size, packets), key, row);
}

uint32_t CheckpointSnapshot::PacketsOf(size_t i) const {
  uint32_t size = 0;
  uint32_t packets = 0;
  ReadHead(rows_[i], size, packets);
  return packets;
}

void CheckpointSnapshot::StartPass() {
  // Swapping with an empty vector releases the memory, which clear would keep.
  std::vector<const uint8_t*>().swap(rows_);
  std::vector<uint32_t>().swap(reported);
  passBlock_ = 0;
  passOffset_ = 0;
}

CheckpointSnapshot::PackedRow CheckpointSnapshot::NextPassed() {
  // A block is passed when its used bytes are; the last one is never freed here.
  while (passBlock_ + 1 < blocks_.size() && passOffset_ == blockEnds_[passBlock_]) {
    // Freed only on the call after its last row was handed out, which keeps that row's bytes valid
    // until then.
    blocks_[passBlock_].reset();
    ++passBlock_;
    passOffset_ = 0;
  }
  const uint8_t* at = blocks_[passBlock_].get() + passOffset_;
  PackedRow row;
  row.bytes = ReadHead(at, row.size, row.packets);
  passOffset_ += static_cast<size_t>(row.bytes - at) + row.size;
  return row;
}

// Works in two passes: the first extends flowSave and notes the indices to report, the second
// makes one row for each saved flow, including those that do not qualify now.
CheckpointSnapshot TakeSnapshot(Analyzer& a, std::optional<CheckpointSnapshot> previous) {
  // The last snapshot's indices are freed now, its blocks as its rows are passed.
  const size_t previousRows = previous ? previous->Rows() : 0;
  if (previous) previous->StartPass();
  CheckpointSnapshot s;
  // The flows that qualify now, in the table's order, enter flowSave once.
  for (Flow& flow : a.flowTable.Flows()) {
    if (!Qualifies(flow.record)) continue;
    if (!flow.Saved()) {
      a.flowSave.push_back(&flow);
      flow.saveIndex = static_cast<uint32_t>(a.flowSave.size() - 1);
    }
    s.reported.push_back(flow.saveIndex);
  }
  s.ReserveRows(a.flowSave.size());
  std::string key;
  for (size_t i = 0; i < a.flowSave.size(); ++i) {
    const Flow* flow = a.flowSave[i];
    if (i < previousRows) {
      // Taken for every flow the previous snapshot holds, even when the row is then packed anew:
      // skipping one would pair the later rows with the wrong flows.
      const CheckpointSnapshot::PackedRow before = previous->NextPassed();
      if (before.packets != 0 && before.packets == flow->record.Integer(Key("flowLength"))) {
        s.AddPackedRow(before);
        continue;
      }
    }
    const std::array<std::string_view, 5> texts = TupleTextAndFields(key, flow->key);
    s.AddRow(key, ml::ReportRowOf(flow->record, texts));
  }
  // Frees what the pass has left, at least the last block.
  previous.reset();
  s.flows = a.flowTable.Size();
  s.packets = a.numPackets;
  s.fileName = std::string(kOutputDirectory) + "/" + a.fname + "_flow_stats";
  // The run stops at maxNumPackets when it has not passed it yet.
  const bool stopsBefore = a.maxNumPackets >= a.numPackets && a.maxNumPackets < a.nextCheckpoint;
  // With 100 packets counted and the next checkpoint at 200, a maximum of 150 drops the snapshot,
  // while a maximum of 200 keeps it.
  s.keepForNext = a.nextCheckpoint != std::numeric_limits<int64_t>::max() && !stopsBefore;
  return s;
}

std::optional<statsFile::SaveError> WriteCheckpoint(const CheckpointSnapshot& s,
                                                    const ml::Model& model) {
  std::string_view key;
  ml::ReportRow row;
  {
    logger::Batch batch;
    for (const uint32_t i : s.reported) {
      s.Row(i, key, row);
      ml::LogFlowReport(batch, key, row, ml::Classify(model, ml::FeatureVectorOf(row)));
    }
  }  // every report line is written before the file

  // Declared outside the callback because the row it returns holds a span of x, as well as views
  // set through key and row; each call overwrites them.
  ml::Features x;
  return statsFile::WriteStatsFile(
      s.Rows(),
      [&](size_t i) {
        s.Row(i, key, row);
        x = ml::FeatureVectorOf(row);
        return statsFile::StatsRow{
            key, row.texts, std::span<const double>(x).first<statsFile::kNumNumberColumns>()};
      },
      s.fileName);
}

void SaveFailed(const statsFile::SaveError& e) {
  logger::Fatal(e.message, logger::ErrorText{e.error});
}

void Checkpoint(Analyzer& a) {
  // No previous snapshot is passed, so every row is packed anew; the temporary lives until
  // WriteCheckpoint has returned.
  if (auto err = WriteCheckpoint(TakeSnapshot(a), a.model)) SaveFailed(*err);
}

}  // namespace packetAnalyzer
