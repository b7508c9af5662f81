// The command line of the real binary: the usage listing and the option errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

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

std::string FreshDir() {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::InstallTestModel(dir);
  return dir;
}

TEST(E2eOptions, HelpWritesTheListingAndEndsWithZero) {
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

}  // namespace
