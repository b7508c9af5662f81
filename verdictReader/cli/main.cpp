// flowanalyzer-verdicts: the analyser's last verdict per judged flow, from its log and its
// statistics file, as a CSV table for the front door.
//
//   flowanalyzer-verdicts [--checkpoints N,N,...] [--follow] [--report FILE] [--]
//                         LOG STATISTICS OUT
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "verdictReader/verdictReader.h"

namespace {

// Printed to standard output with status 0 for --help, and to standard error with status 2 through
// Usage.
constexpr const char* kUsage =
    "usage: flowanalyzer-verdicts [OPTION]... [--] LOG STATISTICS OUT\n"
    "  Reads the analyser's log LOG (- for standard input: the log as the analyser writes it)\n"
    "  as it streams past, then its statistics file STATISTICS\n"
    "  (flowOutput/NAME_flow_stats.csv; a missing one is a run that judged nothing) and writes\n"
    "  to OUT (- for standard output) one CSV row per judged flow, in the order of its first\n"
    "  verdict: flow, src_ip, dst_ip, protocol, src_port, dst_port, label, probability,\n"
    "  packets, duration_s, first_time, last_time (the analyser's figures, which stop at a\n"
    "  flow's 83rd packet, of its last report), checkpoint (the packet count that judged it\n"
    "  last), verdicts (how often it was judged).\n"
    "  --checkpoints N,N,...  the checkpoint counts the run took, in order (padding.txt's\n"
    "                         checkpoints; an empty list for none); without it the reports\n"
    "                         are taken for the first checkpoints (a live run)\n"
    "  --follow               LOG is still being written (the analyser runs): read it as\n"
    "                         it grows until a line on standard input says it is whole;\n"
    "                         that line is the checkpoint list (as --checkpoints; an empty\n"
    "                         line for none) unless --checkpoints is given. The end of\n"
    "                         standard input without a line also says the log is whole\n"
    "  --report FILE          write reports=N (flow reports in the log) and flows=N (rows)\n"
    "  --                     end of the options\n"
    "  Status 0 when written; 1 with a message naming the file when a file cannot be read or\n"
    "  written or a report cannot be read; 2 for a usage error.\n";

// Returns the exit status, so main can return straight from a failed check; an empty why prints
// the usage text alone.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "flowanalyzer-verdicts: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// For failures after the command line was accepted: status 1 and no usage text.
int Fail(const std::string& why) {
  std::fprintf(stderr, "flowanalyzer-verdicts: %s\n", why.c_str());
  return 1;
}

// "100000,500000" as counts; nothing when an item is not a positive count.
std::optional<std::vector<int64_t>> ParseCounts(const std::string& text) {
  // Stays empty for an empty text, which is a valid list of no checkpoints and differs from
  // nullopt.
  std::vector<int64_t> counts;
  size_t at = 0;
  while (at < text.size()) {
    // Without a further comma find gives npos, which min turns into the text's end. For "5,10" the
    // items end at 1 and 4; at then becomes 5, past the size of 4, and the loop stops.
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    // At most 18 digits, and digits only, so stoll below can neither overflow int64_t (19 digits)
    // nor throw; signs and blanks are refused here too.
    if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos ||
        item.size() > 18) {
      return std::nullopt;
    }
    counts.push_back(std::stoll(item));
    at = comma + 1;
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  // Unset means no list was given, and AppendRows then assumes the first checkpoints; a set but
  // empty list means the run took none.
  std::optional<std::vector<int64_t>> checkpoints;
  std::string reportPath;
  bool follow = false;
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    // A lone "-" is shorter than two characters and so counts as a path: standard input or output.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      paths.push_back(a);
      continue;
    }
    if (a == "--checkpoints") {
      // Steps over the value, so the loop does not read it as an option or a path.
      if (++i == argc) return Usage("--checkpoints needs a list");
      checkpoints = ParseCounts(argv[i]);
      if (!checkpoints)
        return Usage(std::string("--checkpoints: not a list of counts: ") + argv[i]);
    } else if (a == "--follow") {
      follow = true;
    } else if (a == "--report") {
      if (++i == argc) return Usage("--report needs a file");
      reportPath = argv[i];
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (paths.size() != 3) return Usage("needs LOG, STATISTICS and OUT");
  // With --follow, standard input carries the signal that the log is whole, so it cannot carry the
  // log as well.
  if (follow && paths[0] == "-") return Usage("--follow needs a LOG file, not -");

  verdictReader::Reader reader;
  verdictReader::Follower follower(0);
  // A null follower makes the end of the file final; with one, reading goes on until standard
  // input signals the end.
  if (auto err = verdictReader::ReadLog(paths[0], reader, follow ? &follower : nullptr)) {
    return Fail(*err);
  }
  // Can be asked only after ReadLog, which collects the line while it waits. A list from the
  // command line wins, and the line is then not even parsed.
  if (const auto said = follower.Said(); said && !checkpoints) {
    checkpoints = ParseCounts(*said);
    if (!checkpoints) return Fail("standard input: not a list of counts: " + *said);
  }
  // Must follow the log: Reader::Statistics drops the figures of a flow that no report has entered
  // yet.
  if (auto err = verdictReader::ReadStatistics(paths[1], reader)) return Fail(*err);
  std::string table = verdictReader::Header();
  verdictReader::AppendRows(table, reader, checkpoints);
  // The table is complete in memory before OUT is touched, so a failed read above leaves an
  // earlier OUT as it was.
  if (auto err = verdictReader::WriteFile(paths[2], table)) return Fail(*err);
  if (!reportPath.empty()) {
    const std::string report = "reports=" + std::to_string(reader.Reports()) +
                               "\nflows=" + std::to_string(reader.Flows().size()) + "\n";
    if (auto err = verdictReader::WriteFile(reportPath, report)) return Fail(*err);
  }
  // Everything is written: the process ends without taking the flows' table apart, one
  // string at a time (its memory goes back whole).
  std::exit(0);
}
