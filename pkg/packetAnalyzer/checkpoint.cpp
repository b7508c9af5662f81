#include "pkg/packetAnalyzer/checkpoint.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "pkg/packetAnalyzer/reporter.h"
#include "pkg/packetAnalyzer/rowCodec.h"
#include "pkg/statsFile/statsFile.h"

namespace packetAnalyzer {

namespace {

using slots::Key;

static_assert(statsFile::kNumNumberColumns == slots::kNumStatFeatures);

bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) >= kMinPackets && r.Duration(Key("flowDuration")) >= 0;
}

}  // namespace

uint8_t* CheckpointSnapshot::Allocate(size_t bytes) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < bytes) {
    blockSize_ = bytes > kBlockBytes ? bytes : kBlockBytes;
    blockFirstRow_.reserve(blocks_.size() + 1);
    blocks_.emplace_back(new uint8_t[blockSize_]);
    blockFirstRow_.push_back(rows_.size());
    blockBytes_ += blockSize_;
    blockUsed_ = 0;
  }
  uint8_t* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += bytes;
  return at;
}

void CheckpointSnapshot::ReserveOneRow() {
  if (rows_.size() == rows_.capacity()) {
    const size_t rows = rows_.empty() ? 1024 : rows_.size() * 2;
    rows_.reserve(rows);
    sizes_.reserve(rows);
    packets_.reserve(rows);
  }
}

void CheckpointSnapshot::AddRow(std::string_view key, const ml::ReportRow& row) {
  ReserveOneRow();
  // Packed in place, in room for its largest form; what it leaves is the next row's.
  const size_t most = rowCodec::MaxPackedBytes(key, row);
  uint8_t* at = Allocate(most);
  const auto used = static_cast<size_t>(rowCodec::PackRow(at, key, row) - at);
  blockUsed_ -= most - used;
  rows_.push_back(at);
  sizes_.push_back(static_cast<uint32_t>(used));
  const int64_t packets = row.Integer(Key("flowLength"));
  packets_.push_back(packets > 0 && packets <= INT64_C(0xffffffff) ? static_cast<uint32_t>(packets)
                                                                    : 0);
}

void CheckpointSnapshot::AddPackedRow(const CheckpointSnapshot& from, size_t i) {
  ReserveOneRow();
  const uint32_t size = from.sizes_[i];
  uint8_t* at = Allocate(size);
  std::memcpy(at, from.rows_[i], size);
  rows_.push_back(at);
  sizes_.push_back(size);
  packets_.push_back(from.packets_[i]);
}

void CheckpointSnapshot::ReleaseRowsBefore(size_t i) {
  // Block b holds the rows from blockFirstRow_[b] up to the next block's first row; the last
  // block is never freed here (rows may follow in it).
  while (released_ + 1 < blocks_.size() && blockFirstRow_[released_ + 1] <= i) {
    blocks_[released_].reset();
    ++released_;
  }
}

void CheckpointSnapshot::Row(size_t i, std::string_view& key, ml::ReportRow& row) const {
  rowCodec::UnpackRow(rows_[i], key, row);
}

CheckpointSnapshot TakeSnapshot(Analyzer& a) {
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
  // The reporter's last snapshot, freed block by block as its rows are passed.
  std::optional<CheckpointSnapshot> previous;
  if (a.reporter != nullptr) previous = a.reporter->TakeWritten();
  const size_t previousRows = previous ? previous->Rows() : 0;
  std::string key;
  for (size_t i = 0; i < a.flowSave.size(); ++i) {
    const Flow* flow = a.flowSave[i];
    if (i < previousRows) {
      previous->ReleaseRowsBefore(i);
      const uint32_t before = previous->PacketsOf(i);
      if (before != 0 && before == flow->record.Integer(Key("flowLength"))) {
        s.AddPackedRow(*previous, i);
        continue;
      }
    }
    const std::array<std::string_view, 5> texts = TupleTextAndFields(key, flow->key);
    s.AddRow(key, ml::ReportRowOf(flow->record, texts));
  }
  previous.reset();
  s.flows = a.flowTable.Size();
  s.packets = a.numPackets;
  s.fileName = std::string(kOutputDirectory) + "/" + a.fname + "_flow_stats";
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
  if (auto err = WriteCheckpoint(TakeSnapshot(a), a.model)) SaveFailed(*err);
}

}  // namespace packetAnalyzer
