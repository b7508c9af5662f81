// flowanalyzer-pad: copies a capture for the analyser, padded so that its last checkpoint
// judges every flow.
//
//   flowanalyzer-pad [--no-pad] [--report FILE] [--flows FILE] [--flows-columns FILE]
//                    [--local-ip A.B.C.D]
//                    [-f EXPR] [--progress FILE] [--] IN OUT
//
// IN: any capture file libpcap reads (pcap, pcapng), "-" for standard input. OUT: a pcap file
// (or a named pipe the analyser reads), "-" for standard output. One line on standard error
// says what was done; --report writes the figures as key=value lines.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "padCapture/padCapture.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"

namespace {

constexpr const char* kUsage =
    "usage: flowanalyzer-pad [OPTION]... [--] IN OUT\n"
    "  Copies the capture IN (pcap or pcapng, - for standard input) to OUT (a pcap file, - for\n"
    "  standard output) and pads it at its end to the next checkpoint count, with frames no\n"
    "  flow retains and one marker datagram, so that the analyser judges every flow.\n"
    "  --no-pad       copy the packets only\n"
    "  --report FILE  write the figures (packets, checkpoints, ...) as key=value lines\n"
    "  --flows FILE   write the flows table: one CSV row per IPv4 TCP or UDP flow as the\n"
    "                 analyser forms them, with counts over all of its packets (the\n"
    "                 columns: the README's flows.csv)\n"
    "  --flows-columns FILE\n"
    "                 write the same table in columns: a text head (the column names and\n"
    "                 types), then each column whole as an array (texts NUL-padded to the\n"
    "                 column's width, numbers as little-endian 64-bit integers; no ISO times)\n"
    "  --local-ip A.B.C.D\n"
    "                 form the flows as the analyser's local-address mode does (forward:\n"
    "                 sent from A.B.C.D)\n"
    "  -f EXPR, --filter EXPR\n"
    "                 only the packets that pass the capture filter EXPR (tcpdump's filter\n"
    "                 language, compiled by libpcap for the capture's link type) go to OUT\n"
    "                 and are counted; the report says filter=EXPR and filtered_out=N\n"
    "  --progress FILE\n"
    "                 rewrite FILE about four times a second while the input is read, as\n"
    "                 lines packets=N, bytes=N (of the input read so far) and done=0, then\n"
    "                 once more with done=1 at the end (each time a whole new file, renamed\n"
    "                 into place)\n"
    "  --version      print the version and stop (the report has it as version=)\n"
    "  --             end of the options (for a capture whose name starts with -)\n"
    "  Status 0 when OUT is written whole (also for an input cut short: the report's\n"
    "  read_error says where); 1 with one line naming the file and the cause when the input\n"
    "  cannot be opened or is not supported (a pcapng file whose interfaces have different\n"
    "  link types), the filter is not valid, or a file cannot be written (full disk, reader\n"
    "  gone); 2 for a usage error.\n";

// Returns the status instead of ending the process, so main can write return Usage(...) at the
// point where an argument is refused. An empty why leaves out the first line and prints the usage
// text alone.
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "flowanalyzer-pad: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

// Parses the arguments in one pass, runs the copy, then writes the report and the closing line. A
// usage error returns 2 before padCapture::Run is called; a later option of the same kind replaces
// the value of an earlier one.
int main(int argc, char** argv) {
  padCapture::Options options;
  std::vector<std::string> paths;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (!optionsEnded && a == "--") {
      optionsEnded = true;
      continue;
    }
    // A single "-" is shorter than two characters and so counts as a path, which lets it name
    // standard input or output. The size test also comes before a[0] is looked at, so an empty
    // argument is a path too.
    if (optionsEnded || a.size() < 2 || a[0] != '-') {
      paths.push_back(a);
      continue;
    }
    if (a == "--no-pad") {
      options.pad = false;
    } else if (a == "--report") {
      // The value is the next argument whatever it looks like: in "--report --no-pad" the report
      // file is named --no-pad and padding stays as it was. The bound is tested before argv[i] is
      // used because argv[argc] is a null pointer.
      if (++i == argc) return Usage("--report needs a file");
      options.reportPath = argv[i];
    } else if (a == "--flows") {
      if (++i == argc) return Usage("--flows needs a file");
      options.flowsPath = argv[i];
    } else if (a == "--flows-columns") {
      if (++i == argc) return Usage("--flows-columns needs a file");
      options.flowsColumnsPath = argv[i];
    } else if (a == "--local-ip") {
      if (++i == argc) return Usage("--local-ip needs an address");
      // The parser gives no value for text it does not accept, and the test below turns that into
      // a usage error, so Run never starts with a mistyped address.
      options.localAddress = packetAnalyzer::ParseCanonicalIPv4(argv[i]);
      if (!options.localAddress) {
        return Usage(std::string("--local-ip: not an IPv4 address in dotted form: ") + argv[i]);
      }
    } else if (a == "-f" || a == "--filter") {
      if (++i == argc) return Usage(a + " needs a filter expression");
      options.filter = argv[i];
      // An empty expression, as from -f "", is refused with status 2 here. The message uses a, so
      // it names the option in the spelling the user typed.
      if (options.filter.empty()) return Usage(a + ": the filter expression is empty");
    } else if (a == "--progress") {
      if (++i == argc) return Usage("--progress needs a file");
      options.progressPath = argv[i];
    } else if (a == "--version") {
      // Answered at once, like help: IN and OUT are not needed, and later arguments are not
      // examined.
      std::printf("flowanalyzer-pad %s\n", FLOWANALYZER_VERSION);
      return 0;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      return Usage("unknown option " + a);
    }
  }
  if (paths.size() != 2) return Usage("needs IN and OUT");
  options.in = paths[0];
  options.out = paths[1];
  // A reader that goes away (the analyser ending early) is a write error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);

  padCapture::Result result;
  // An error is kept rather than returned at once, because the report is still to be written from
  // whatever result holds by then.
  const auto error = padCapture::Run(options, result);
  std::optional<std::string> reportError;
  if (!options.reportPath.empty()) {
    reportError = padCapture::WriteReport(options.reportPath, padCapture::ReportText(result));
  }
  // The two failures are independent. Both are printed when both happen, and either one gives
  // status 1 and skips the summary lines below.
  if (error || reportError) {
    if (error) std::fprintf(stderr, "flowanalyzer-pad: %s\n", error->c_str());
    if (reportError) std::fprintf(stderr, "flowanalyzer-pad: %s\n", reportError->c_str());
    return 1;
  }
  // An input cut short is told to the user but is not a failure: the summary line still follows
  // and the status stays 0.
  if (!result.readError.empty()) {
    std::fprintf(stderr, "flowanalyzer-pad: %s: cut after %lld packets: %s\n", options.in.c_str(),
                 static_cast<long long>(result.packets), result.readError.c_str());
  }
  // A paddedTo above 0 selects the padded wording. Otherwise the line gives the note, or "not
  // padded" when there is none.
  if (result.paddedTo > 0) {
    // These lines go to standard error because OUT may be standard output, where they would end up
    // inside the capture. The line then starts with "-:".
    std::fprintf(stderr, "%s: %lld packets padded to %lld\n", options.out.c_str(),
                 static_cast<long long>(result.packets), static_cast<long long>(result.paddedTo));
  } else {
    std::fprintf(stderr, "%s: %lld packets, %s\n", options.out.c_str(),
                 static_cast<long long>(result.packets),
                 result.note.empty() ? "not padded" : result.note.c_str());
  }
  return 0;
}
