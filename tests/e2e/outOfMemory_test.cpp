// Running out of memory before and around the first packet: the real binary under limits of
// its address space, from one too small to load it up to one that lets the run complete. At
// every limit the run either completes as it does without a limit or ends with status 1 and
// one plain fatal line after a prefix of the full log; never an abort, a core or any other
// signal, never a line that is not the log's. (Out of memory deep into a run is
// CheckpointRun.OutOfMemoryEndsWithTheFatalLine.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// The limits tried, in KiB, and the stacks: the first sweep makes the thread stacks small
// (they are reserved in full) so that the stages lie close together: loading, the options,
// the threads, the model, the packets. The second keeps the usual 8 MiB stacks, where a
// limit leaves no room for a thread to be made at all.
constexpr int64_t kFirstKiB = 2 * 1024;
constexpr int64_t kLastKiB = 96 * 1024;
constexpr int64_t kStepKiB = 32;
constexpr int64_t kStackKiB = 256;
constexpr int64_t kUsualStackKiB = 8 * 1024;
constexpr int64_t kUsualStackStepKiB = 512;

testsupport::RunResult RunWithin(const std::string& dir, int64_t limitKiB, int64_t stackKiB) {
  testsupport::Command c = testsupport::BinaryCommand(kArgs, dir);
  c.argv.insert(c.argv.begin(), {"prlimit", "--stack=" + std::to_string(stackKiB * 1024),
                                 "--as=" + std::to_string(limitKiB * 1024), "--"});
  return testsupport::Run(c, 60);
}

// Runs the binary under every limit from kFirstKiB up in steps until a run completes; checks
// each run and returns the fatal lines seen.
std::set<std::string> Sweep(int64_t stackKiB, int64_t stepKiB) {
  std::set<std::string> fatalLines;
  const std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  testsupport::WriteFile(dir + "/packets/x.pcap",
                         testsupport::ReadFile(std::string(FLOWANALYZER_TEST_DATA) +
                                               "/checkpoint/bgp-4byte-asn.pcap"));
  const testsupport::RunResult unlimited = testsupport::RunBinary(kArgs, dir);
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  if (unlimited.status != 0) return fatalLines;
  const std::vector<std::string> full = SplitLines(MaskTimes(unlimited.err));

  static const std::regex kFatal("FATAL T [^\n]+");
  bool completed = false;
  for (int64_t kib = kFirstKiB; kib <= kLastKiB && !completed; kib += stepKiB) {
    const testsupport::RunResult r = RunWithin(dir, kib, stackKiB);
    SCOPED_TRACE("limit " + std::to_string(kib) + " KiB, stack " + std::to_string(stackKiB) +
                 " KiB, status " + std::to_string(r.status) + ":\n" + r.err);
    EXPECT_TRUE(r.status == 0 || r.status == 1 || r.status == 127);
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
    if (r.status != 1 || lines.empty() || lines.size() - 1 > full.size()) {
      ADD_FAILURE() << "not a prefix of the log and one fatal line";
      continue;
    }
    EXPECT_TRUE(std::equal(lines.begin(), lines.end() - 1, full.begin()));
    EXPECT_TRUE(std::regex_match(lines.back(), kFatal));
    fatalLines.insert(lines.back());
  }
  EXPECT_TRUE(completed) << "no run completed within " << kLastKiB << " KiB";
  std::filesystem::remove_all(dir);
  return fatalLines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_SANITIZERS() \
  GTEST_SKIP() << "the sanitizers reserve far more address space than any limit set here"
#else
#define SKIP_UNDER_SANITIZERS() (void)0
#endif

TEST(E2eOutOfMemory, EveryLimitEndsWithTheFullLogOrOneFatalLine) {
  SKIP_UNDER_SANITIZERS();
  const std::set<std::string> fatalLines = Sweep(kStackKiB, kStepKiB);
  // The stages the limits went through: the front end's start-up and the analyser's.
  EXPECT_TRUE(fatalLines.count("FATAL T out of memory at start-up"));
  EXPECT_TRUE(fatalLines.count("FATAL T out of memory after 0 flows (0 packets)"));
}

// With the usual stacks, limits that leave no room for the reader's or the analyser's thread
// end as running out of memory does, never with the platform's "Resource temporarily
// unavailable".
TEST(E2eOutOfMemory, NoRoomForAThreadIsOutOfMemory) {
  SKIP_UNDER_SANITIZERS();
  const std::set<std::string> fatalLines = Sweep(kUsualStackKiB, kUsualStackStepKiB);
  EXPECT_TRUE(fatalLines.count("FATAL T out of memory at start-up"));
  for (const std::string& line : fatalLines) {
    EXPECT_EQ(line.rfind("FATAL T out of memory", 0), 0u) << line;
  }
}

}  // namespace
