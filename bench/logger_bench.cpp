// The cost of the flow report's log lines: 51 lines per flow for 100,000 flows (one full
// checkpoint, 5.1 million lines) formatted and written through logger::Batch to /dev/null,
// in the plain and the terminal layout (in the plain one also with the label starts made once,
// logger::MessageStart), and the same count through single logger::Info calls.
//
//   logger_bench [flows]      (default 100000; TZ decides the zone of the timestamps)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "logger/logger.h"
#include "timepoint/timepoint.h"

namespace {

constexpr int64_t kSec = 1000000000;

// The starts of the report's lines: a label and its separator.
constexpr const char* kStarts[] = {"Source IP: ",
                                   "Dest IP: ",
                                   "Protocol: ",
                                   "Source Port: ",
                                   "Dest Port: ",
                                   "Flow Duration: ",
                                   "Flow Length: ",
                                   "Packet Size Mean: ",
                                   "IAT Mean: ",
                                   "Flow Start Time: ",
                                   "Flow Length Per Time(ms) : "};

// The same starts, quoted once (logger::MessageStart).
const logger::MessageStart* MadeStarts() {
  static const auto* made = [] {
    auto* m = new std::vector<logger::MessageStart>();
    for (const char* s : kStarts) m->emplace_back(s);
    return m;
  }();
  return made->data();
}

// One flow's 51 lines, with the kinds of values a report holds; the label starts are given as
// texts or, with made, as message starts.
template <bool kMade, class Sink>
void ReportLines(Sink& sink, int flow) {
  const timepoint::Timestamp start{(1680682830LL + flow / 10) * kSec + 123456789};
  auto line = [&](int label, const auto& value) {
    if constexpr (kMade) {
      sink(MadeStarts()[label], value);
    } else {
      sink(kStarts[label], value);
    }
  };
  sink("192.0.2.1--198.51.100.7--TCP--40000(safetynetp)--443(https)", ": ", "Malicious", " ",
       0.73105857863000490);
  sink(" ");
  line(0, "192.0.2.1");
  line(1, "198.51.100.7");
  line(2, "TCP");
  line(3, "40000(safetynetp)");
  line(4, "443(https)");
  line(5, timepoint::Duration{2500123456});
  for (int j = 0; j < 3; ++j) line(6, int64_t{20 + j});
  for (int j = 0; j < 14; ++j) line(7, 123.456789 + j);
  for (int j = 0; j < 15; ++j) line(8, timepoint::Duration{131000 + j});
  for (int j = 0; j < 4; ++j) line(9, start);
  for (int j = 0; j < 6; ++j) line(10, 0.008);
  sink(" ");
  sink(" ");
}

template <bool kMade>
double BatchRun(int flows) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    logger::Batch batch;
    auto sink = [&](const auto&... args) { batch.Info(args...); };
    for (int f = 0; f < flows; ++f) ReportLines<kMade>(sink, f);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double SingleRun(int flows) {
  const auto t0 = std::chrono::steady_clock::now();
  auto sink = [](const auto&... args) { logger::Info(args...); };
  for (int f = 0; f < flows; ++f) ReportLines<false>(sink, f);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int flows = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int fd = open("/dev/null", O_WRONLY);
  if (fd < 0) {
    std::perror("/dev/null");
    return 1;
  }
  logger::SetOutputForTesting(fd);
  const double lines = 51.0 * flows;
  logger::SetTerminalForTesting(false);
  const double plain = BatchRun<false>(flows);
  const double made = BatchRun<true>(flows);
  const double single = SingleRun(flows);
  logger::SetTerminalForTesting(true);
  const double terminal = BatchRun<false>(flows);
  std::printf("%d flows, %.0f lines\n", flows, lines);
  std::printf("batch, plain layout:    %.3f s  %.0f ns/line\n", plain, plain / lines * 1e9);
  std::printf("batch, plain, starts made once: %.3f s  %.0f ns/line\n", made, made / lines * 1e9);
  std::printf("single, plain layout:   %.3f s  %.0f ns/line\n", single, single / lines * 1e9);
  std::printf("batch, terminal layout: %.3f s  %.0f ns/line\n", terminal, terminal / lines * 1e9);
  close(fd);
  return 0;
}
