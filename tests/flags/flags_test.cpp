/*
 * Checks option parsing, the number and boolean parsers and the usage text against tables of
 * literal cases. The parsing tests build a new Values, pass its set and an argument list to
 * flags::Parse, then read the outcome, the variables and the leftover arguments. Parse delivers
 * values by writing through the pointers given to the Define calls, so those variables must
 * outlive the use of the set. ParseInt64 and ParseBool are also called directly, which covers
 * spellings the Parse tables leave out.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

using flags::NumError;
using flags::Outcome;

// One option of each kind, with and without a zero default.
struct Values {
  // The starting values of v, n and s differ from the defaults registered below, so a row that
  // expects true, 42 or "foo" also shows that the default was stored in the variable.
  bool b = false;
  bool v = false;
  int64_t n = 0;
  std::string s;
  flags::FlagSet set;

  Values() {
    // The definition order v, s, n, b is not alphabetical, so the sorted usage text expected
    // further down cannot come from this order by chance.
    flags::DefineBool(set, "v", &v, true, "a bool");
    flags::DefineString(set, "s", &s, "foo", "a string");
    flags::DefineInt(set, "n", &n, 42, "an int");
    flags::DefineBool(set, "b", &b, false, "a bool");
  }
};

TEST(FlagsParse, ValuesAndWhereParsingStops) {
  const struct {
    std::vector<std::string> args;
    bool b, v;
    int64_t n;
    std::string s;
    // Parsing stops at the first word that is not an option, which stays in rest, or after "--",
    // which is dropped. With {"-b", "--", "-n=1"} rest is {"-n=1"} and n keeps 42.
    std::vector<std::string> rest;
  } cases[] = {
      {{}, false, true, 42, "foo", {}},
      {{"-n=0x10"}, false, true, 16, "foo", {}},
      {{"--n", "7"}, false, true, 7, "foo", {}},
      {{"-n", "-5"}, false, true, -5, "foo", {}},  // the next argument, even with a dash
      {{"-n=1", "-n=2"}, false, true, 2, "foo", {}},
      {{"-s", "-b"}, false, true, 42, "-b", {}},
      {{"-s="}, false, true, 42, "", {}},
      {{"-s=a=b"}, false, true, 42, "a=b", {}},
      {{"--s=x y"}, false, true, 42, "x y", {}},
      {{"-b"}, true, true, 42, "foo", {}},
      {{"-b=true", "-v=0"}, true, false, 42, "foo", {}},
      // A boolean never takes the next word: "false" is not an option and ends parsing.
      {{"-v", "false", "-b"}, false, true, 42, "foo", {"false", "-b"}},
      {{"-b", "--", "-n=1"}, true, true, 42, "foo", {"-n=1"}},
      {{"--", "--"}, false, true, 42, "foo", {"--"}},
      {{"-", "-b"}, false, true, 42, "foo", {"-", "-b"}},  // a lone dash is not an option
      {{"word", "-b"}, false, true, 42, "foo", {"word", "-b"}},
      {{"-n", "3", "x", "-n=4"}, false, true, 3, "foo", {"x", "-n=4"}},
      {{""}, false, true, 42, "foo", {""}},
  };
  for (const auto& c : cases) {
    // A new set for each row keeps values apart: the 2 stored by {"-n=1", "-n=2"} could otherwise
    // still be there when the next row expects 42.
    Values val;
    const flags::ParseResult r = flags::Parse(val.set, c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(r.outcome, Outcome::Ok) << what << ": " << r.error;
    EXPECT_EQ(val.b, c.b) << what;
    EXPECT_EQ(val.v, c.v) << what;
    EXPECT_EQ(val.n, c.n) << what;
    EXPECT_EQ(val.s, c.s) << what;
    EXPECT_EQ(r.rest, c.rest) << what;
  }
}

TEST(FlagsParse, Errors) {
  const struct {
    std::vector<std::string> args;
    // The option is named with one dash however it was typed, so "--nosuch=1" reports -nosuch,
    // while a syntax error repeats the argument as given, such as ---x. Rejected values appear
    // quoted with escapes: a tab becomes \t and the byte 0xff becomes \xff.
    const char* message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-B"}, "flag provided but not defined: -B"},  // names are case-sensitive
      {{"-n=abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n="}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n=1.5"}, R"(invalid value "1.5" for flag -n: parse error)"},
      {{"-n=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"--n", "-9223372036854775809"},
       R"(invalid value "-9223372036854775809" for flag -n: value out of range)"},
      {{"-n=say \"x\"\t\xff"}, R"(invalid value "say \"x\"\t\xff" for flag -n: parse error)"},
      {{"-b=yes"}, R"(invalid boolean value "yes" for -b: parse error)"},
      {{"-b="}, R"(invalid boolean value "" for -b: parse error)"},
      {{"--v=TrUe"}, R"(invalid boolean value "TrUe" for -v: parse error)"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-b", "--s"}, "flag needs an argument: -s"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      // The first error ends parsing.
      {{"-n=1", "-nosuch", "-n=zz"}, "flag provided but not defined: -nosuch"},
  };
  for (const auto& c : cases) {
    Values val;
    const flags::ParseResult r = flags::Parse(val.set, c.args);
    EXPECT_EQ(r.outcome, Outcome::Error) << c.message;
    EXPECT_EQ(r.error, c.message);
  }
}

TEST(FlagsParse, HelpRequests) {
  // In the last list -nosuch would be an error, but -h comes first and ends parsing with Help.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"--h"}, {"-help=1"}, {"-b", "-h", "-nosuch"}}) {
    Values val;
    EXPECT_EQ(flags::Parse(val.set, args).outcome, Outcome::Help) << args[0];
  }
  // Not a help request when an option has that name.
  flags::FlagSet set;
  bool h = false;
  flags::DefineBool(set, "h", &h, false, "hold");
  EXPECT_EQ(flags::Parse(set, {"-h"}).outcome, Outcome::Ok);
  EXPECT_TRUE(h);
  EXPECT_EQ(flags::Parse(set, {"-help"}).outcome, Outcome::Help);
}

TEST(FlagsParseInt64, BasesSignsAndLimits) {
  // The two limits are not symmetric: the magnitude 9223372036854775808 is valid after a minus
  // sign and out of range without one.
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  const struct {
    const char* text;
    NumError err;
    // Compared for rows with NumError::None; the zeros in the error rows are fillers. A prefix
    // selects the base, and a leading 0 alone means octal, so "010" gives 8 and "08" is a syntax
    // error. One underscore may stand between digits or after the prefix, as in "0x_ff", but not
    // at either end of the number or doubled.
    int64_t want;
  } cases[] = {
      {"0", NumError::None, 0},
      {"42", NumError::None, 42},
      {"+42", NumError::None, 42},
      {"-42", NumError::None, -42},
      {"-0", NumError::None, 0},
      {"0x10", NumError::None, 16},
      {"0X1f", NumError::None, 31},
      {"0xABCdef", NumError::None, 0xabcdef},
      {"-0x10", NumError::None, -16},
      {"010", NumError::None, 8},
      {"00", NumError::None, 0},
      {"0o17", NumError::None, 15},
      {"0O17", NumError::None, 15},
      {"0b101", NumError::None, 5},
      {"0B1", NumError::None, 1},
      {"1_000", NumError::None, 1000},
      {"0x_ff", NumError::None, 255},
      {"0_7", NumError::None, 7},
      {"-1_0", NumError::None, -10},
      {"9223372036854775807", NumError::None, max},
      {"0x7fffffffffffffff", NumError::None, max},
      {"-9223372036854775808", NumError::None, min},
      {"-0x8000000000000000", NumError::None, min},
      {"9223372036854775808", NumError::Range, 0},
      {"-9223372036854775809", NumError::Range, 0},
      {"0x8000000000000000", NumError::Range, 0},
      {"18446744073709551616", NumError::Range, 0},
      {"0b11111111111111111111111111111111111111111111111111111111111111111", NumError::Range, 0},
      {"99999999999999999999x", NumError::Range, 0},  // digits are read from the left
      {"", NumError::Syntax, 0},
      {"+", NumError::Syntax, 0},
      {"-", NumError::Syntax, 0},
      {"0x", NumError::Syntax, 0},
      {"0b", NumError::Syntax, 0},
      {"0o", NumError::Syntax, 0},
      {"08", NumError::Syntax, 0},
      {"0b2", NumError::Syntax, 0},
      {"0o8", NumError::Syntax, 0},
      {"0xg", NumError::Syntax, 0},
      {"1e3", NumError::Syntax, 0},
      {"1.5", NumError::Syntax, 0},
      {" 1", NumError::Syntax, 0},
      {"1 ", NumError::Syntax, 0},
      {"_1", NumError::Syntax, 0},
      {"1_", NumError::Syntax, 0},
      {"1__0", NumError::Syntax, 0},
      {"0x_", NumError::Syntax, 0},
      {"--1", NumError::Syntax, 0},
      {"+-1", NumError::Syntax, 0},
      {"abc", NumError::Syntax, 0},
      {"\xd9\xa1", NumError::Syntax, 0},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    // No row expects 12345, so a call that reports success without storing a result is caught.
    int64_t got = 12345;
    EXPECT_EQ(flags::ParseInt64(c.text, got), c.err) << c.text;
    if (c.err == NumError::None) {
      EXPECT_EQ(got, c.want) << c.text;
    }
  }
}

TEST(FlagsParseBool, Spellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts as the opposite of the expected value, so that the check of b proves a store.
    bool b = false;
    EXPECT_TRUE(flags::ParseBool(t, b)) << t;
    EXPECT_TRUE(b) << t;
  }
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool b = true;
    EXPECT_TRUE(flags::ParseBool(t, b)) << t;
    EXPECT_FALSE(b) << t;
  }
  for (const char* t : {"", "yes", "no", "TrUe", "fALSE", "2", "on", " true", "true "}) {
    bool b = false;
    EXPECT_FALSE(flags::ParseBool(t, b)) << t;
  }
}

TEST(FlagsUsage, SortedWithDefaultsWhenNotZero) {
  Values val;
  // Names are sorted, a bool shows no type word, and a default is printed when it is not the zero
  // of its kind: v shows true, b shows nothing.
  EXPECT_EQ(flags::Usage(val.set, "./prog"),
            "Usage of ./prog:\n"
            "  -b\n"
            "    \ta bool\n"
            "  -n int\n"
            "    \tan int (default 42)\n"
            "  -s string\n"
            "    \ta string (default \"foo\")\n"
            "  -v\n"
            "    \ta bool (default true)\n");

  flags::FlagSet set;
  int64_t zero = 0, negative = 0;
  std::string empty, odd;
  flags::DefineInt(set, "zero", &zero, 0, "no default shown");
  flags::DefineString(set, "empty", &empty, "", "none either");
  // Each line of a help text gets the same indent, and the default follows the last line, quoted
  // and escaped.
  flags::DefineString(set, "odd", &odd, "a \"b\"\n", "two\nlines");
  // An empty help text still leaves the blank before the default. The capital N sorts before the
  // lower-case names, as in byte order.
  flags::DefineInt(set, "Negative", &negative, -3, "");
  EXPECT_EQ(flags::Usage(set, ""),
            "Usage of :\n"
            "  -Negative int\n"
            "    \t (default -3)\n"
            "  -empty string\n"
            "    \tnone either\n"
            "  -odd string\n"
            "    \ttwo\n"
            "    \tlines (default \"a \\\"b\\\"\\n\")\n"
            "  -zero int\n"
            "    \tno default shown\n");
}

}  // namespace
