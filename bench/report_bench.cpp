// The checkpoint's own work: one flow's 51 report lines, one CSV row, and a whole
// checkpoint over 100,000 qualifying flows (5.1 million report lines and the file).
//
// The log goes to /dev/null unless FLOWANALYZER_BENCH_LOG names a file (then the lines are
// really written, e.g. to a file in the page cache); the statistics file is written in a
// temporary directory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "decoder/decoder.h"
#include "logger/logger.h"
#include "pkg/common/flowRecord.h"
#include "pkg/ml/classifier.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/checkpoint.h"
#include "pkg/packetAnalyzer/flowUpdate.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "pkg/statsFile/statsFile.h"
#include "timepoint/timepoint.h"

namespace {

using packetAnalyzer::Direction;

// Sends the log where the benchmark wants it, once.
void RedirectLog() {
  static bool done = false;
  if (done) return;
  done = true;
  const char* path = std::getenv("FLOWANALYZER_BENCH_LOG");
  const int fd = path != nullptr ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644)
                                 : ::open("/dev/null", O_WRONLY);
  logger::SetTerminalForTesting(false);
  logger::SetOutputForTesting(fd);
}

packetAnalyzer::FlowTuple Tuple(int i) {
  packetAnalyzer::FlowTuple t;
  t.src = {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
           static_cast<uint8_t>(i)};
  t.dst = {192, 0, 2, 1};
  t.protocol = 6;
  t.hasIPv4 = true;
  t.partCount = 1;
  const uint16_t sport = static_cast<uint16_t>(40000 + i % 20000);
  t.ports[0] = packetAnalyzer::TcpPortField(sport);
  t.ports[1] = packetAnalyzer::TcpPortField(443);
  return t;
}

// A flow of 20 packets over about 2 s, every third one a reply, with sizes and gaps that
// vary, so that the statistics have many digits.
void AddFlow(packetAnalyzer::FlowTable& table, int i) {
  int64_t t = 1700000000000000000 + static_cast<int64_t>(i) * 1000;
  packetAnalyzer::Flow& f = table.Insert(Tuple(i), table.Hash(Tuple(i)));
  packetAnalyzer::InitRecord(f.record, Direction::Fwd, 74, timepoint::Timestamp{t});
  for (int k = 1; k < 20; ++k) {
    t += 100'000'000 + 7'919 * k + i % 977;
    const Direction d = k % 3 == 2 ? Direction::Bwd : Direction::Fwd;
    packetAnalyzer::UpdateFlow(f.record, d, 66 + (k * 37 + i) % 1400, timepoint::Timestamp{t});
  }
}

ml::Model BenchModel() {
  ml::Model m;
  for (int k = 0; k < 39; ++k) {
    m.wt.push_back(0.001 * (k % 5) - 0.002);
    m.meanScale.push_back(100.0 * k);
    m.stdScale.push_back(10.0 + k);
  }
  m.intercept = 0.1;
  m.interceptCount = 1;
  return m;
}

void BM_FlowReport(benchmark::State& state) {
  RedirectLog();
  packetAnalyzer::FlowTable table;
  AddFlow(table, 12345);
  const packetAnalyzer::Flow& flow = table.Flows().front();
  const ml::Model model = BenchModel();
  std::string key, texts;
  logger::Batch batch;
  for (auto _ : state) {
    const ml::ReportRow row =
        ml::ReportRowOf(flow.record, packetAnalyzer::TupleTextAndFields(texts, flow.key));
    const ml::Verdict v = ml::Classify(model, ml::FeatureVectorOf(row));
    packetAnalyzer::TupleTextAndFields(key, flow.key);
    ml::LogFlowReport(batch, key, row, v);
  }
  batch.Flush();
  state.SetItemsProcessed(state.iterations() * 51);  // lines
}
BENCHMARK(BM_FlowReport);

// One CSV line: the feature vector, quoting and the 33 six-decimal numbers.
void BM_CsvRow(benchmark::State& state) {
  packetAnalyzer::FlowTable table;
  AddFlow(table, 12345);
  const packetAnalyzer::Flow& flow = table.Flows().front();
  std::string key;
  packetAnalyzer::TupleTextAndFields(key, flow.key);
  const std::string dir = std::filesystem::temp_directory_path() / "report_bench_csv";
  std::filesystem::create_directories(dir);
  // Many rows per file, so that the open and rename are a small share.
  constexpr int kRows = 10000;
  std::string texts;
  const ml::ReportRow flowRow =
      ml::ReportRowOf(flow.record, packetAnalyzer::TupleTextAndFields(texts, flow.key));
  const ml::Features vector = ml::FeatureVectorOf(flowRow);
  const statsFile::StatsRow row = {
      key, flowRow.texts, std::span<const double>(vector).first<statsFile::kNumNumberColumns>()};
  std::vector<statsFile::StatsRow> rows(kRows, row);
  for (auto _ : state) {
    auto err = statsFile::WriteStatsFile(rows, dir + "/rows");
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * kRows);  // rows
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CsvRow)->Unit(benchmark::kMillisecond);

// A whole checkpoint: 100,000 qualifying flows classified and reported (5.1 million lines)
// and the statistics file written.
void BM_Checkpoint(benchmark::State& state) {
  RedirectLog();
  const int numFlows = static_cast<int>(state.range(0));
  auto a = std::make_unique<packetAnalyzer::Analyzer>();
  for (int i = 0; i < numFlows; ++i) AddFlow(a->flowTable, i);
  a->model = BenchModel();
  const std::string dir = std::filesystem::temp_directory_path() / "report_bench_checkpoint";
  std::filesystem::create_directories(dir + "/flowOutput");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  a->fname = "bench";
  for (auto _ : state) packetAnalyzer::Checkpoint(*a);
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * numFlows);  // flows
}
BENCHMARK(BM_Checkpoint)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// The analyser's share of a checkpoint when a reporter writes the outputs: selecting the
// 100,000 flows, refreshing them and packing the snapshot (its bytes per flow as a counter).
void BM_TakeSnapshot(benchmark::State& state) {
  const int numFlows = static_cast<int>(state.range(0));
  auto a = std::make_unique<packetAnalyzer::Analyzer>();
  for (int i = 0; i < numFlows; ++i) AddFlow(a->flowTable, i);
  a->fname = "bench";
  size_t bytes = 0;
  for (auto _ : state) {
    const packetAnalyzer::CheckpointSnapshot s = packetAnalyzer::TakeSnapshot(*a);
    bytes = s.PackedBytes();
  }
  state.counters["bytes_per_flow"] = static_cast<double>(bytes) / numFlows;
  state.SetItemsProcessed(state.iterations() * numFlows);  // flows
}
BENCHMARK(BM_TakeSnapshot)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
