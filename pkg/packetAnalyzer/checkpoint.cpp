#include "pkg/packetAnalyzer/checkpoint.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "logger/logger.h"
#include "pkg/common/flowFields.h"
#include "pkg/common/osError.h"
#include "pkg/constants/constants.h"
#include "pkg/fileProcess/fileProcess.h"
#include "pkg/ml/mlCommon.h"
#include "pkg/packetAnalyzer/flowUpdate.h"

namespace packetAnalyzer {

namespace {

using constants::Key;

constexpr const char* kOutputDirectory = "flowOutput";

// Makes the output directory (mode 0777 less the umask). An existing directory, or a link to
// one, is taken as it is; anything else of that name is in the way ("not a directory").
std::optional<std::string> MakeOutputDirectory() {
  struct stat st {};
  if (::stat(kOutputDirectory, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return common::OpErrorText("mkdir", kOutputDirectory, ENOTDIR);
  }
  if (::mkdir(kOutputDirectory, 0777) == 0) return std::nullopt;
  const int err = errno;
  // Made by someone else in the meantime.
  if (err == EEXIST && ::stat(kOutputDirectory, &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return common::OpErrorText("mkdir", kOutputDirectory, err);
}

bool Qualifies(const common::FlowRecord& r) {
  return r.Integer(Key("flowLength")) > 14 && r.Duration(Key("flowDuration")) >= 0;
}

}  // namespace

std::optional<std::string> StartUp(Analyzer& a) {
  a.model = ml::ModelParameters();
  // All four files are read (and their open failures logged) before the model is judged.
  if (auto incomplete = ml::IncompleteModelText(a.model)) {
    logger::Error(*incomplete);
    return incomplete;
  }
  if (auto err = MakeOutputDirectory()) {
    logger::Error(*err);
    return err;
  }
  return std::nullopt;
}

void Checkpoint(Analyzer& a) {
  {
    logger::Batch batch;
    std::string key;
    std::string scratch;
    for (Flow& flow : a.flowDict.Flows()) {
      const bool qualifies = Qualifies(flow.record);
      // Every flow read below, reported or written as a saved flow, has its statistics
      // brought up to date first.
      if (qualifies || flow.saved) RefreshStatistics(flow.record);
      if (!qualifies) continue;
      if (!flow.saved) {
        flow.saved = true;
        a.flowSave.push_back(&flow);
      }
      const ml::Verdict verdict = ml::Classify(a.model, common::FlowData(flow.record));
      key.clear();
      AppendTupleText(key, flow.key);
      ml::LogFlowReport(batch, key, flow.record, verdict, scratch);
    }
  }  // every report line is written before the file

  // The key texts of every saved flow, in one block.
  std::string keys;
  std::vector<size_t> ends;
  ends.reserve(a.flowSave.size());
  keys.reserve(a.flowSave.size() * 48);
  for (const Flow* flow : a.flowSave) {
    AppendTupleText(keys, flow->key);
    ends.push_back(keys.size());
  }
  std::vector<fileProcess::SavedFlow> rows;
  rows.reserve(a.flowSave.size());
  size_t start = 0;
  for (size_t i = 0; i < a.flowSave.size(); ++i) {
    rows.push_back({std::string_view(keys).substr(start, ends[i] - start), &a.flowSave[i]->record});
    start = ends[i];
  }
  fileProcess::FileSave(rows, std::string(kOutputDirectory) + "/" + a.fname + "_flow_stats");
}

}  // namespace packetAnalyzer
