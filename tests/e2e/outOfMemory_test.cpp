// Running out of memory before and around the first packet: the real binary under limits of
// its address space, from one too small to load it up to one that lets the run complete. At
// every limit the run either completes as it does without a limit or ends with status 1 and
// one plain fatal line after a prefix of the full log; never an abort, a core or any other
// signal, never a line that is not the log's. (Out of memory deep into a run is
// CheckpointRun.OutOfMemoryEndsWithTheFatalLine.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::MaskTimes;
using testsupport::SplitLines;

const std::vector<std::string> kArgs = {"-ifLiveCapture=false", "-fname=x",
                                        "-maxNumPackets=100000"};

// The limits tried, in KiB. The thread stacks are made small (they are reserved in full) so
// that the stages lie close together: loading, the options, the threads, the model, the
// packets.
constexpr int64_t kFirstKiB = 2 * 1024;
constexpr int64_t kLastKiB = 96 * 1024;
constexpr int64_t kStepKiB = 32;
constexpr int64_t kStackKiB = 256;

testsupport::RunResult RunWithin(const std::string& dir, int64_t limitKiB) {
  testsupport::Command c = testsupport::BinaryCommand(kArgs, dir);
  c.argv.insert(c.argv.begin(), {"prlimit", "--stack=" + std::to_string(kStackKiB * 1024),
                                 "--as=" + std::to_string(limitKiB * 1024), "--"});
  return testsupport::Run(c, 60);
}

TEST(E2eOutOfMemory, EveryLimitEndsWithTheFullLogOrOneFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit set here";
#endif
  const std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  testsupport::WriteFile(dir + "/packets/x.pcap",
                         testsupport::ReadFile(std::string(FLOWANALYZER_TEST_DATA) +
                                               "/checkpoint/bgp-4byte-asn.pcap"));
  const testsupport::RunResult unlimited = testsupport::RunBinary(kArgs, dir);
  ASSERT_EQ(unlimited.status, 0) << unlimited.err;
  const std::vector<std::string> full = SplitLines(MaskTimes(unlimited.err));

  static const std::regex kFatal("FATAL T [^\n]+");
  std::set<std::string> fatalLines;
  bool completed = false;
  for (int64_t kib = kFirstKiB; kib <= kLastKiB && !completed; kib += kStepKiB) {
    const testsupport::RunResult r = RunWithin(dir, kib);
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB, status " + std::to_string(r.status) +
                 ":\n" + r.err);
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 127);
    const std::vector<std::string> lines = SplitLines(MaskTimes(r.err));
    if (r.status == 127) {
      // The dynamic loader could not map the program: none of its lines.
      EXPECT_EQ(r.err.find("level="), std::string::npos);
      EXPECT_EQ(r.err.find("FATAL"), std::string::npos);
      continue;
    }
    if (r.status == 0) {
      EXPECT_EQ(lines, full);
      completed = true;
      continue;
    }
    ASSERT_FALSE(lines.empty());
    ASSERT_LE(lines.size() - 1, full.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end() - 1, full.begin()));
    EXPECT_TRUE(std::regex_match(lines.back(), kFatal));
    fatalLines.insert(lines.back());
  }
  EXPECT_TRUE(completed) << "no run completed within " << kLastKiB << " KiB";
  // The stages the limits went through: the front end's start-up and the analyser's.
  EXPECT_TRUE(fatalLines.count("FATAL T out of memory at start-up"));
  EXPECT_TRUE(fatalLines.count("FATAL T out of memory after 0 flows (0 packets)"));
}

}  // namespace
