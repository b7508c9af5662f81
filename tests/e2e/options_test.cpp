// The command line of the real binary: the usage listing and the option errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

// Runs the real binary with different command lines and compares its exit status and both output
// streams with exact text. Each case gets its own directory and one run. Help ends with 0 and a
// bad option with 2, both leaving stdout empty and no flowOutput behind, while accepted options
// carry the run on to a missing capture file and status 1. The listing is shared by the help and
// error tests and starts with the path of the binary, so a changed option or default must be
// changed here too.
const std::string kListing = std::string("Usage of ") + FLOWANALYZER_BINARY +
                             ":\n"
                             "  -fname string\n"
                             "    \ta string (default \"foo\")\n"
                             "  -ifLiveCapture\n"
                             "    \ta bool (default true)\n"
                             "  -ifLocalIPKnown\n"
                             "    \ta bool\n"
                             "  -localIP string\n"
                             "    \ta string (default \"203.0.113.10\")\n"
                             "  -maxNumPackets int\n"
                             "    \tan int (default 42)\n";

// A new directory for every run, so that a flowOutput found afterwards can only come from that
// run.
std::string FreshDir() {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  return dir;
}

TEST(E2eOptions, HelpWritesTheListingAndEndsWithZero) {
  // The last request puts valid options before -h: help still wins, and neither value shows up in
  // the output.
  const std::vector<std::vector<std::string>> requests = {
      {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-ifLiveCapture=false", "-fname=x", "-h"},
  };
  for (const auto& args : requests) {
    const std::string dir = FreshDir();
    const testsupport::RunResult r = testsupport::RunBinary(args, dir);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, kListing) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput")) << args.back();
  }
}

TEST(E2eOptions, ErrorsWriteMessageAndListingAndEndWithTwo) {
  // The first error ends parsing, so the -h after --nosuch=1 does not turn the status into 0.
  // Messages name an option with one dash and without its value, however it was typed, but a
  // syntax error repeats the whole argument, as in ---fname=x.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1", "-h"}, "flag provided but not defined: -nosuch"},
      {{"-maxNumPackets=abc"}, R"(invalid value "abc" for flag -maxNumPackets: parse error)"},
      {{"-maxNumPackets", "99999999999999999999"},
       R"(invalid value "99999999999999999999" for flag -maxNumPackets: value out of range)"},
      {{"-ifLiveCapture=maybe"},
       R"(invalid boolean value "maybe" for -ifLiveCapture: parse error)"},
      {{"-ifLocalIPKnown="}, R"(invalid boolean value "" for -ifLocalIPKnown: parse error)"},
      {{"-fname"}, "flag needs an argument: -fname"},
      {{"-ifLiveCapture=false", "--localIP"}, "flag needs an argument: -localIP"},
      {{"---fname=x"}, "bad flag syntax: ---fname=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const std::string dir = FreshDir();
    const testsupport::RunResult r = testsupport::RunBinary(c.args, dir);
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_EQ(r.err, c.message + "\n" + kListing);
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_FALSE(testsupport::Exists(dir + "/flowOutput")) << c.message;
  }
}

// Values reach the program: the log shows file mode and the target, and the capture that cannot
// be found is named after fname. Times are replaced by T before comparing.
TEST(E2eOptions, ValuesInEveryAcceptedForm) {
  // The base follows the prefix: 0x10 is 16, -0b11 is -3, 010 is octal 8, and 1_000 is 1000. A
  // bare boolean does not consume the next argument, so -localIP after -ifLocalIPKnown is still
  // read as an option. Parsing stops at "extra" or "--": the later -nosuch is no error, and
  // -maxNumPackets=7 leaves the default 42.
  const struct {
    std::vector<std::string> args;
    const char* target;
  } cases[] = {
      {{"-ifLiveCapture=false", "-fname=nosuch", "-maxNumPackets", "0x10"}, "16"},
      {{"--ifLiveCapture=0", "--fname", "nosuch", "-maxNumPackets=-0b11"}, "-3"},
      {{"-ifLiveCapture=F", "-fname=nosuch", "-maxNumPackets=010"}, "8"},
      {{"-ifLiveCapture=FALSE", "-ifLocalIPKnown", "-localIP", "192.0.2.9", "-fname=nosuch",
        "-maxNumPackets=1_000", "extra", "-nosuch"},
       "1000"},
      {{"-ifLiveCapture=false", "-fname=nosuch", "--", "-maxNumPackets=7"}, "42"},
  };
  for (const auto& c : cases) {
    const std::string dir = FreshDir();
    const testsupport::RunResult r = testsupport::RunBinary(c.args, dir);
    const std::string err = testsupport::MaskTimes(r.err);
    // Status 1 rather than 2 shows that the options were accepted and the run failed later, on
    // opening the capture.
    EXPECT_EQ(r.status, 1) << c.target;
    const std::string want = std::string(
                                 "time=T level=info msg=\"Live Capture: false\"\n"
                                 "time=T level=info msg=\"Target max number packets: ") +
                             c.target +
                             "\"\n"
                             "time=T level=info msg=\"Start Main method\"\n"
                             "time=T level=info msg=\"Analyzing offline pcap files.\"\n"
                             "FATAL T packets/nosuch.pcap: No such file or directory\n";
    EXPECT_EQ(err, want);
    EXPECT_EQ(r.out, "") << c.target;
  }
}

}  // namespace
