// flowanalyzer-capture's refusals: each one line that says what is wrong, and a status a
// script can tell apart (2: bad usage, 1: the interface cannot be captured).
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/support.h"

namespace {

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* firstLine;  // of standard error
};

TEST(LiveCaptureRefusals, SayWhatIsWrongWithADistinctStatus) {
  const std::vector<RefusalCase> cases = {
      {"no output", {"lo"}, 2, "flowanalyzer-capture: needs an output: --write FILE or --stdout"},
      {"no interface", {"--stdout"}, 2, "flowanalyzer-capture: needs an interface"},
      {"zero packets",
       {"--packets", "0", "--stdout", "lo"},
       2,
       "flowanalyzer-capture: --packets needs a positive whole number"},
      {"packets not a number",
       {"--packets", "10k", "--stdout", "lo"},
       2,
       "flowanalyzer-capture: --packets needs a positive whole number"},
      {"negative duration",
       {"--duration", "-1", "--stdout", "lo"},
       2,
       "flowanalyzer-capture: --duration needs a positive number of seconds"},
      {"duration without value",
       {"--stdout", "lo", "--duration"},
       2,
       "flowanalyzer-capture: --duration needs a positive number of seconds"},
      {"snaplen too large",
       {"--snaplen", "262145", "--stdout", "lo"},
       2,
       "flowanalyzer-capture: --snaplen needs a number from 1 to 262144"},
      {"unknown option", {"--bogus", "lo"}, 2, "flowanalyzer-capture: unknown option --bogus"},
      {"two interfaces", {"--stdout", "lo", "eth0"}, 2, "flowanalyzer-capture: one interface only"},
      {"no such interface",
       {"--check", "nosuch-if0"},
       1,
       "flowanalyzer-capture: no interface nosuch-if0 here (`ip link` lists them)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {FLOWANALYZER_CAPTURE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testsupport::Run({argv});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(testsupport::SplitLines(r.err).at(0), c.firstLine);
    EXPECT_EQ(r.out, "");
  }
}

// Without the right to capture: one line that says so and how to run it (as root, the test
// drops to an unprivileged user first).
TEST(LiveCaptureRefusals, WithoutTheRightToCaptureSaysHowToRunIt) {
  std::vector<std::string> argv = {FLOWANALYZER_CAPTURE, "--check", "lo"};
  if (geteuid() == 0) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                               "--inh-caps=-all", "--bounding-set=-all"});
  }
  const auto r = testsupport::Run({argv});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "flowanalyzer-capture: capturing on lo needs root (or the capabilities CAP_NET_RAW "
            "and CAP_NET_ADMIN): run it with sudo\n");
}

}  // namespace
