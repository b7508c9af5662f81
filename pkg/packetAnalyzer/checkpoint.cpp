#include "pkg/packetAnalyzer/checkpoint.h"

#include <array>
#include <cstring>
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

bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) >= kMinPackets && r.Duration(Key("flowDuration")) >= 0;
}

}  // namespace

uint8_t* CheckpointSnapshot::Allocate(size_t bytes) {
  if (blocks_.empty() || blockSize_ - blockUsed_ < bytes) {
    blockSize_ = bytes > kBlockBytes ? bytes : kBlockBytes;
    blocks_.emplace_back(new uint8_t[blockSize_]);
    blockBytes_ += blockSize_;
    blockUsed_ = 0;
  }
  uint8_t* at = blocks_.back().get() + blockUsed_;
  blockUsed_ += bytes;
  return at;
}

void CheckpointSnapshot::AddRow(std::string_view key, const ml::ReportRow& row) {
  if (rows_.size() == rows_.capacity()) {  // before the bytes: nothing is taken when this fails
    rows_.reserve(rows_.empty() ? 1024 : rows_.size() * 2);
  }
  // Packed in place, in room for its largest form; what it leaves is the next row's.
  const size_t most = rowCodec::MaxPackedBytes(key, row);
  uint8_t* at = Allocate(most);
  const auto used = static_cast<size_t>(rowCodec::PackRow(at, key, row) - at);
  blockUsed_ -= most - used;
  rows_.push_back(at);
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
  std::string key;
  for (const Flow* flow : a.flowSave) {
    const std::array<std::string_view, 5> texts = TupleTextAndFields(key, flow->key);
    s.AddRow(key, ml::ReportRowOf(flow->record, texts));
  }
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
