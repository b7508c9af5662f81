// flowanalyzer-capture: captures an interface into a pcap file and/or standard output until
// Ctrl-C, SIGTERM, a packet count, a duration or the end of standard input.
//
//   flowanalyzer-capture [options] IFACE
//
// One line on standard error when the capture runs, one when it ends; --report writes the
// figures as key=value lines. Status 0 for every clean stop, 1 when the interface cannot be
// captured or an output fails (the packets before the failure are kept), 2 for bad usage.
#include <charconv>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "liveCapture/liveCapture.h"

namespace {

// Printed to standard error by Usage and to standard output by --help. The snapshot length 262144
// is written out here and in the --snaplen message, so both must change along with
// kDefaultSnapLength.
constexpr const char* kUsage =
    "usage: flowanalyzer-capture [options] IFACE\n"
    "  Captures IFACE (as root) until Ctrl-C or SIGTERM, or a limit below.\n"
    "  -w FILE, --write FILE  write the capture to FILE (pcap)\n"
    "  --stdout               write the capture to standard output (pcap), flushed as it comes\n"
    "  --packets N            stop after N packets\n"
    "  --duration S           stop after S seconds\n"
    "  --stop-at-stdin-end    stop when standard input ends (its writer closed it)\n"
    "  --promiscuous          capture frames for other hosts too\n"
    "  --snaplen N            bytes kept of each frame (default: 262144)\n"
    "  --report FILE          write the figures (packets, drops, why it stopped) as key=value\n"
    "  --check                open the interface and end: says what is missing when it fails\n";

// Run reads this through a pointer on each round of its loop; volatile sig_atomic_t is a type that
// a signal handler may write while the loop reads it.
volatile std::sig_atomic_t gStop = 0;

// Only sets the flag: flushing and closing pcap files is not allowed inside a signal handler, so
// Run does that once it sees the flag.
void OnStop(int) { gStop = 1; }

// Returns the exit status, so that main can leave with "return Usage(...)".
int Usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "flowanalyzer-capture: %s\n", why.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// The whole text must be a number: "10k" stops before the end and fails, as does a value too large
// for 64 bits. Zero is refused because Options uses it for "no limit". After a failure out may
// still have changed ("10k" leaves 10), so callers must give up.
bool PositiveInteger(const char* text, int64_t& out) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end && out > 0;
}

// from_chars also accepts "inf" and "nan"; the upper bound refuses the first, and the second fails
// every comparison.
bool PositiveSeconds(const char* text, double& out) {
  const char* end = text + std::char_traits<char>::length(text);
  const auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end && out > 0 && out < 1e9;
}

// Run calls this after the file headers are flushed, when linkType is already set.
void ReadyLine(const liveCapture::Result& r) {
  std::fprintf(stderr, "flowanalyzer-capture: capturing (link type %d)\n", r.linkType);
}

}  // namespace

int main(int argc, char** argv) {
  liveCapture::Options options;
  std::string reportPath;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Tested before each argv[++i], so an option at the end of the line never reads past the
    // arguments. The next argument is taken as the value even if it starts with a dash.
    const bool hasValue = i + 1 < argc;
    if (a == "-w" || a == "--write") {
      if (!hasValue) return Usage(a + " needs a file");
      options.savePath = argv[++i];
    } else if (a == "--stdout") {
      options.toStdout = true;
    } else if (a == "--packets") {
      if (!hasValue || !PositiveInteger(argv[++i], options.packets))
        return Usage("--packets needs a positive whole number");
    } else if (a == "--duration") {
      if (!hasValue || !PositiveSeconds(argv[++i], options.seconds))
        return Usage("--duration needs a positive number of seconds");
    } else if (a == "--stop-at-stdin-end") {
      options.stopAtStdinEnd = true;
    } else if (a == "--promiscuous") {
      options.promiscuous = true;
    } else if (a == "--snaplen") {
      // Parsed at 64 bits and checked against the limit first, so that the narrowing to int loses
      // nothing.
      int64_t n = 0;
      if (!hasValue || !PositiveInteger(argv[++i], n) || n > liveCapture::kDefaultSnapLength)
        return Usage("--snaplen needs a number from 1 to 262144");
      options.snapLength = static_cast<int>(n);
    } else if (a == "--report") {
      if (!hasValue) return Usage("--report needs a file");
      reportPath = argv[++i];
    } else if (a == "--check") {
      check = true;
    } else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" is not treated as an option; it falls through to the interface name.
      return Usage("unknown option " + a);
    } else if (options.interface.empty()) {
      options.interface = a;
    } else {
      return Usage("one interface only");
    }
  }
  if (options.interface.empty()) return Usage("needs an interface");
  if (!check && options.savePath.empty() && !options.toStdout)
    return Usage("needs an output: --write FILE or --stdout");

  pcap_t* handle = nullptr;
  // On failure Open has already closed its handle, so there is nothing to release here.
  if (const auto error = liveCapture::Open(options, &handle)) {
    std::fprintf(stderr, "flowanalyzer-capture: %s\n", error->c_str());
    return 1;
  }
  if (check) {
    pcap_close(handle);
    return 0;
  }
  // Stops end the loop cleanly; a reader that goes away is a write error, not a signal.
  struct sigaction stopAction = {};
  stopAction.sa_handler = OnStop;
  sigemptyset(&stopAction.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &stopAction, nullptr);
  // With the signal ignored, writing to a closed pipe fails with EPIPE, which Run reports, and it
  // still closes the saved file.
  std::signal(SIGPIPE, SIG_IGN);

  liveCapture::Result result;
  // The returned error covers only outputs that could not be opened; later failures arrive as
  // Stop::Error in result.
  const auto error = liveCapture::Run(options, handle, &gStop, ReadyLine, result);
  pcap_close(handle);
  if (error) {
    std::fprintf(stderr, "flowanalyzer-capture: %s\n", error->c_str());
    return 1;
  }
  if (!reportPath.empty()) {
    std::ofstream report(reportPath);
    report << liveCapture::ReportText(options, result);
    // Closed before the test so that a failure to write the buffered text shows in the stream's
    // state.
    report.close();
    if (!report)
      std::fprintf(stderr, "flowanalyzer-capture: cannot write %s\n", reportPath.c_str());
  }
  // Left without a line feed, because the drop counts may follow on the same line.
  std::fprintf(stderr, "flowanalyzer-capture: %s: %lld packets in %.1f s, stopped by %s",
               options.interface.c_str(), static_cast<long long>(result.packets), result.seconds,
               liveCapture::StopName(result.stop));
  if (result.kernelDropped > 0 || result.interfaceDropped > 0) {
    std::fprintf(stderr, "; %llu dropped by the kernel, %llu by the interface",
                 static_cast<unsigned long long>(result.kernelDropped),
                 static_cast<unsigned long long>(result.interfaceDropped));
  }
  std::fputc('\n', stderr);
  // Comes after the report and the summary, so the figures for packets kept before the failure are
  // still given.
  if (result.stop == liveCapture::Stop::Error) {
    std::fprintf(stderr, "flowanalyzer-capture: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}
