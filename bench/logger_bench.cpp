// The cost of the flow report's log lines: 51 lines per flow for 100,000 flows (one full
// checkpoint, 5.1 million lines) formatted and written through logger::Batch to /dev/null,
// in the plain and the terminal layout, and the same count through single logger::Info calls.
//
//   logger_bench [flows]      (default 100000; TZ decides the zone of the timestamps)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logger/logger.h"

namespace {

constexpr int64_t kSec = 1000000000;

// One flow's 51 lines, with the kinds of values a report holds.
template <class Sink>
void ReportLines(Sink& sink, int flow) {
  const textform::Timestamp start{(1680682830LL + flow / 10) * kSec + 123456789};
  sink("192.0.2.1--198.51.100.7--TCP--40000(safetynetp)--443(https)", ": ", "Malicious", " ",
       0.73105857863000490);
  sink(" ");
  sink("Source IP", ": ", "192.0.2.1");
  sink("Dest IP", ": ", "198.51.100.7");
  sink("Protocol", ": ", "TCP");
  sink("Source Port", ": ", "40000(safetynetp)");
  sink("Dest Port", ": ", "443(https)");
  sink("Flow Duration", ": ", textform::Duration{2500123456});
  for (int j = 0; j < 3; ++j) sink("Flow Length", ": ", int64_t{20 + j});
  for (int j = 0; j < 14; ++j) sink("Packet Size Mean", ": ", 123.456789 + j);
  for (int j = 0; j < 15; ++j) sink("IAT Mean", ": ", textform::Duration{131000 + j});
  for (int j = 0; j < 4; ++j) sink("Flow Start Time", ": ", start);
  for (int j = 0; j < 6; ++j) sink("Flow Length Per Time(ms) : ", 0.008);
  sink(" ");
  sink(" ");
}

double BatchRun(int flows) {
  const auto t0 = std::chrono::steady_clock::now();
  {
    logger::Batch batch;
    auto sink = [&](const auto&... args) { batch.Info(args...); };
    for (int f = 0; f < flows; ++f) ReportLines(sink, f);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double SingleRun(int flows) {
  const auto t0 = std::chrono::steady_clock::now();
  auto sink = [](const auto&... args) { logger::Info(args...); };
  for (int f = 0; f < flows; ++f) ReportLines(sink, f);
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
  const double plain = BatchRun(flows);
  const double single = SingleRun(flows);
  logger::SetTerminalForTesting(true);
  const double terminal = BatchRun(flows);
  std::printf("%d flows, %.0f lines\n", flows, lines);
  std::printf("batch, plain layout:    %.3f s  %.0f ns/line\n", plain, plain / lines * 1e9);
  std::printf("single, plain layout:   %.3f s  %.0f ns/line\n", single, single / lines * 1e9);
  std::printf("batch, terminal layout: %.3f s  %.0f ns/line\n", terminal, terminal / lines * 1e9);
  close(fd);
  return 0;
}
