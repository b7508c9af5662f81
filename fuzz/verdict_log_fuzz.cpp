// libFuzzer target for the reader of the analyser's verdicts. The input is split in two at
// its first NUL byte: a log (its lines fed one at a time, as the file streams past) and a
// statistics file. Whatever the bytes, the reader must not fail other than by an error text,
// and what it keeps must add up: every flow judged at least once, the verdicts of all flows
// the reports read, one table row per flow, each a checkpoint of the list or none.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzzCheck.h"
#include "verdictReader/verdictReader.h"

using fuzzcheck::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view log = input.substr(0, split);
  const std::string_view statistics =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  verdictReader::Reader reader;
  bool failed = false;
  size_t start = 0;
  while (start <= log.size() && !failed) {
    const size_t end = std::min(log.find('\n', start), log.size());
    failed = reader.Line(log.substr(start, end - start)).has_value();
    start = end + 1;
  }
  if (!failed) failed = reader.End().has_value();

  if (!failed && !statistics.empty()) {
    const int fd = memfd_create("statistics", MFD_CLOEXEC);
    if (fd >= 0) {
      if (write(fd, statistics.data(), statistics.size()) ==
          static_cast<ssize_t>(statistics.size())) {
        failed = verdictReader::ReadStatistics("/proc/self/fd/" + std::to_string(fd), reader)
                     .has_value();
      }
      close(fd);
    }
  }

  int64_t verdicts = 0;
  for (const verdictReader::Flow& f : reader.Flows()) {
    Check(f.verdicts >= 1, "a kept flow was judged");
    Check(f.groupByTime >= 0 && f.groupByTime < reader.GroupsByTime(), "group by time");
    Check(f.groupByRepeat >= 0 && f.groupByRepeat < reader.GroupsByRepeat(), "group by repeat");
    verdicts += f.verdicts;
  }
  Check(verdicts == reader.Reports(), "the verdicts add up to the reports");
  if (failed) return 0;

  for (const auto& checkpoints :
       {std::optional<std::vector<int64_t>>(), std::optional<std::vector<int64_t>>({100000}),
        std::optional<std::vector<int64_t>>(std::vector<int64_t>{})}) {
    std::string table;
    verdictReader::AppendRows(table, reader, checkpoints);
    Check(reader.Flows().empty() == table.empty(), "a row per flow");
  }
  return 0;
}
