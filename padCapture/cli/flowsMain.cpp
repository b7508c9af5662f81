// flowanalyzer-flows: the front door's flows.csv and flows.jsonl from the padding tool's table
// in columns and each flow's verdicts.
//
//   flowanalyzer-flows [--] COLUMNS VERDICTS CSV JSONL
#include <cstdio>
#include <string>
#include <vector>

#include "padCapture/flowsWriter.h"

namespace {

constexpr const char* kUsage =
    "usage: flowanalyzer-flows [--] COLUMNS VERDICTS CSV JSONL\n"
    "  Writes the flows table COLUMNS (flowanalyzer-pad --flows-columns) with each flow's\n"
    "  verdicts as CSV (the padding tool's --flows rows, then flow_label, flow_probability,\n"
    "  finding, label) and as JSON lines (one object per flow, numbers as numbers, null for\n"
    "  a verdict a flow has not). VERDICTS: one line per flow, in the table's order, with the\n"
    "  four verdict columns' texts separated by commas. Each output is written to a new file\n"
    "  renamed into place once whole.\n"
    "  Status 0 when written; 1 with a message naming the file when a file cannot be read or\n"
    "  written or the two inputs do not match; 2 for a usage error.\n";

}  // namespace

// Arguments are sorted into options and paths first, and no file is touched until the count is
// known to be right.
int main(int argc, char** argv) {
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      // Only the first -- is swallowed; a second one is taken as a path.
      optionsEnded = true;
    } else if (!optionsEnded && (a == "-h" || a == "--help")) {
      std::fputs(kUsage, stdout);
      // Help is answered as soon as it is reached, so arguments after it are not looked at and the
      // status is 0.
      return 0;
    } else if (!optionsEnded && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "flowanalyzer-flows: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      // A lone "-" also lands here, since an option must have at least two characters.
      paths.push_back(a);
    }
  }
  // The paths are told apart by position alone, so the count must match exactly.
  if (paths.size() != 4) {
    std::fprintf(stderr, "flowanalyzer-flows: needs COLUMNS, VERDICTS, CSV and JSONL\n%s", kUsage);
    return 2;
  }
  flowsWriter::Columns columns;
  flowsWriter::Verdicts verdicts;
  auto err = flowsWriter::ReadColumns(paths[0], columns);
  // Each step runs only while no earlier one returned a message, so the outputs are not begun
  // unless both inputs were read.
  if (!err) err = flowsWriter::ReadVerdicts(paths[1], verdicts);
  if (!err) err = flowsWriter::Write(columns, verdicts, paths[2], paths[3]);
  if (err) {
    std::fprintf(stderr, "flowanalyzer-flows: %s\n", err->c_str());
    return 1;
  }
  return 0;
}
