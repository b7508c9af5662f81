#include "pkg/packetAnalyzer/checkpoint.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/flowFields.h"
#include "pkg/constants/constants.h"
#include "pkg/fileProcess/fileProcess.h"
#include "pkg/ml/mlCommon.h"
#include "pkg/packetAnalyzer/flowUpdate.h"

namespace packetAnalyzer {

namespace {

using constants::Key;

static_assert(fileProcess::kNumNumberColumns == common::kNumStatFeatures);

bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) >= kMinPackets && r.Duration(Key("flowDuration")) >= 0;
}

}  // namespace

void Checkpoint(Analyzer& a) {
  // The flows that qualify now, in the table's order, enter flowSave once. Every flow read
  // below, reported or written as a saved flow, has its statistics brought up to date first.
  std::vector<const Flow*> reported;
  for (Flow& flow : a.flowDict.Flows()) {
    const bool qualifies = Qualifies(flow.record);
    if (qualifies || flow.Saved()) RefreshStatistics(flow.record);
    if (!qualifies) continue;
    if (!flow.Saved()) {
      a.flowSave.push_back(&flow);
      flow.saveIndex = static_cast<uint32_t>(a.flowSave.size() - 1);
    }
    reported.push_back(&flow);
  }

  // Each saved flow's key text and feature vector, made once for its report and its line.
  // The key texts share one block; their views are taken once it is complete.
  const size_t count = a.flowSave.size();
  std::string keys;
  keys.reserve(count * 48);
  std::vector<size_t> keyEnds(count);
  std::vector<ml::Features> vectors(count);
  std::vector<fileProcess::StatsRow> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Flow& flow = *a.flowSave[i];
    AppendTupleText(keys, flow.key);
    keyEnds[i] = keys.size();
    const common::FlowFeatures f = common::FlowData(flow.record);
    vectors[i] = common::FeatureVector(f);
    rows.push_back({{},
                    {f.SrcIP, f.DstIP, f.Protocol, f.SrcPort, f.DstPort},
                    std::span<const double>(vectors[i]).first<fileProcess::kNumNumberColumns>()});
  }
  size_t keyStart = 0;
  for (size_t i = 0; i < count; ++i) {
    rows[i].key = std::string_view(keys).substr(keyStart, keyEnds[i] - keyStart);
    keyStart = keyEnds[i];
  }

  {
    logger::Batch batch;
    std::string scratch;
    for (const Flow* flow : reported) {
      const ml::Verdict verdict = ml::Classify(a.model, vectors[flow->saveIndex]);
      ml::LogFlowReport(batch, rows[flow->saveIndex].key, flow->record, verdict, scratch);
    }
  }  // every report line is written before the file

  fileProcess::FileSave(rows, std::string(kOutputDirectory) + "/" + a.fname + "_flow_stats");
}

}  // namespace packetAnalyzer
