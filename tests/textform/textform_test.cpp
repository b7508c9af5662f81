/*
 * Checks the text forms of integers, doubles, durations, booleans, timestamps and quoted strings
 * against literal expected texts. For doubles there is a second line of checks: two plain
 * reference formatters built on std::to_chars, which the library's Real and Fixed6 must match on
 * chosen boundary values and on a long random run. The timestamp tests share a fixture that
 * changes the process-wide TZ variable and puts it back. They also depend on each zone using
 * seconds that no other zone has asked for.
 */
#include "textform/textform.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string_view>

#include "textform/quote.h"
#include "timepoint/timepoint.h"

namespace {

using timepoint::Timestamp;

// The lowest int64_t is the edge case here: its magnitude, 9223372036854775808, does not fit in
// int64_t, so negating it before writing the digits would overflow.
TEST(TextformInt, Decimal) {
  const struct {
    int64_t v;
    const char* want;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(textform::Int(c.v), c.want) << c.v;
  std::string out = "x=";
  // The text already in the string must stay, since the append form adds to its end.
  textform::AppendInt(out, 12);
  EXPECT_EQ(out, "x=12");
}

// Plain notation covers decimal exponents from -4 to 5, and other finite values take the exponent
// form. So 0.0001 and 999999 stay plain while 1e-5 and 1e6 become "1e-05" and "1e+06", with at
// least two exponent digits. NaN has one text whatever its sign bit, but infinity and zero keep
// their sign.
TEST(TextformReal, ShortestDigitsAndNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},  // the shortest digits that read back as negative zero
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.5, "0.5"},
      {15, "15"},
      {123456, "123456"},
      {999999, "999999"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.008, "0.008"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {-1234567, "-1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0000321, "3.21e-05"},
      {3.2e-10, "3.2e-10"},
      {1e100, "1e+100"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
      {-std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(textform::Real(c.v), c.want) << c.want;
}

TEST(TextformReal, ReadsBackExactly) {
  // Plain notation must not lose or invent digits: every text reads back as the same double.
  const double values[] = {0.1 + 0.2,    1.0 / 7.0,       98765.4321,    0.00099999999999999,
                           12345.000001, 2.0 / 3.0 * 1e5, 6.02214076e23, 1e-4 * 3};
  for (double v : values) {
    const std::string text = textform::Real(v);
    // The doubles are compared for exact equality on purpose: a tolerance would hide a lost last
    // digit, such as 0.1 + 0.2 written as 0.3.
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

// Below one second a single unit is used, with trailing zeros of the fraction dropped. From one
// second up the text is split into hours, minutes and seconds, and units below the largest stay
// even when zero ("1h0m0s"). Hours are the largest unit: 93784 s is 26 * 3600 + 3 * 60 + 4, hence
// "26h3m4...". The two int64_t limits differ in their last digit, 7 against 8.
TEST(TextformDuration, Units) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {250000, "250\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1000000, "1ms"},
      {12345678, "12.345678ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {59999999999, "59.999999999s"},
      {60000000000, "1m0s"},
      {123500000000, "2m3.5s"},
      {3600000000000, "1h0m0s"},
      {3601000000000, "1h0m1s"},
      {93784000000005, "26h3m4.000000005s"},
      {-1500000, "-1.5ms"},
      {-1, "-1ns"},
      {-60000000000, "-1m0s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(textform::DurationText(c.ns), c.want) << c.ns;
}

TEST(TextformBool, Words) {
  std::string out;
  textform::AppendBool(out, true);
  out.push_back(' ');
  textform::AppendBool(out, false);
  EXPECT_EQ(out, "true false");
}

// A decimal literal such as 0.0000005 is stored as the nearest double, which may lie on either
// side of the apparent tie, and that stored value decides the rounding. A negative value that
// rounds to zero keeps its minus sign.
TEST(TextformFixed6, RoundsOnTheBinaryValue) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0.000000"},
      {2.5, "2.500000"},
      {40, "40.000000"},
      {-1.25, "-1.250000"},
      {2.0 / 3.0, "0.666667"},
      {250, "250.000000"},
      {0.0000005, "0.000000"},  // just below 5e-7 in binary: rounds down
      {0.0000015, "0.000002"},  // just above 1.5e-6 in binary: rounds up
      {0.0000025, "0.000003"},  // just above in binary
      {0.5000005, "0.500000"},  // just below in binary
      {1.0000005, "1.000001"},  // just above in binary
      {0.1234565, "0.123456"},  // just below in binary
      {0.125, "0.125000"},
      {1e15, "1000000000000000.000000"},
      {123456789.123456789, "123456789.123457"},
      {-0.0000001, "-0.000000"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(textform::Fixed6(c.v), c.want) << c.want;
  // Exact ties: 2^-7 = 0.0078125 and 3 * 2^-7 = 0.0234375 end in a 5 right after the sixth
  // decimal, and go to the even digit.
  EXPECT_EQ(textform::Fixed6(0.0078125), "0.007812");
  // The sixth decimal is an odd 7 here, so the tie moves up to 8, while the 2 in the check before
  // is even and stays. Rounding halves away from zero would pass this check but fail the other
  // one.
  EXPECT_EQ(textform::Fixed6(0.0234375), "0.023438");
  EXPECT_EQ(textform::Fixed6(-0.0078125), "-0.007812");
}

// The formatters as they were made before their fast paths, kept as the reference the fast
// ones must match byte for byte: the shortest digits in exponent form rearranged, and the
// library's six-decimal form.
std::string ReferenceReal(double v) {
  // These go first because to_chars writes them as words, without the exponent mark that the
  // parsing below looks for.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest shortest-digits text of a double has 24 characters ("-1.7976931348623157e+308"),
  // so the call cannot run out of room and ec is not examined.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t ePos = sci.find('e');
  int exp = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over: "1e+06" is read
  // from "06" and gives 6, "1e-05" from "-05" and gives -5.
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  // to_chars already writes at least two exponent digits, so its text can be returned unchanged.
  if (exp < -4 || exp > 5) return std::string(sci);
  std::string out;
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  std::string digits;
  for (size_t i = pos; i < ePos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  if (exp >= 0) {
    // The number of digits before the decimal point: exponent 0 means one, exponent 5 means six.
    const auto intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      // Too few digits are padded with zeros: 1.2e+02 has digits "12" and intLen 3, giving "120".
      // Equal lengths add nothing, and zero comes out as "0".
      out += digits + std::string(intLen - digits.size(), '0');
    } else {
      // 1.23456789e+05 has nine digits and intLen 6, so it becomes "123456.789".
      out += digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  } else {
    // The first significant digit stands at decimal place -exp, so -exp - 1 zeros precede it:
    // 3.2e-04 gives three zeros and "0.00032".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return out;
}

std::string ReferenceFixed6(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The longest result is the negative largest double: a sign, 309 digits, the point and six
  // decimals, 317 characters in all.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  return std::string(buf, end);
}

// The values sit on both sides of places where a formatter may change its method: the notation
// limits 1e-4 and 1e6, ties at the sixth decimal, 2^52 (above which doubles have no fraction),
// 2^53, 2^64, and about 1.8446744073709552e13, where the value times 1e6 reaches 2^64.
TEST(TextformFastForms, MatchTheReferenceOnHardValues) {
  const double inf = std::numeric_limits<double>::infinity();
  const double values[] = {0.0,
                           -0.0,
                           1e-7,
                           -1e-7,
                           5e-7,
                           4.9999999999999998e-7,
                           5.0000000000000008e-7,
                           1.5e-6,
                           0.0078125,
                           0.0234375,
                           -0.0078125,
                           0.5000005,
                           1.0000005,
                           0.1234565,
                           2.5e-6,
                           999999.9999995,
                           999999.9999994999,
                           0.00009999999999999999,
                           0.0001,
                           0.00010000000000000002,
                           999999.0,
                           999999.99999999988,
                           1e6,
                           1e6 - 0.5,
                           123456.5,
                           1e-4 * 3,
                           0.1 + 0.2,
                           1.0 / 3.0,
                           2.0 / 3.0,
                           4503599627370495.5,
                           4503599627370496.5,
                           9007199254740991.0,
                           9007199254740993.0,
                           18446744073709549568.0,
                           18446744073709551616.0,
                           1.8446744073709552e13,
                           1.8446744073709553e13,
                           1e15 + 0.25,
                           1e16,
                           1e22,
                           1e300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           5e-324 * 3,
                           -123456789.123456789,
                           7126,
                           475.06666666666666,
                           0.010714285714285714,
                           inf,
                           -inf,
                           std::nan(""),
                           -std::nan("")};
  for (const double v : values) {
    // Comparing texts rather than doubles lets NaN equal NaN and tells -0 from 0.
    EXPECT_EQ(textform::Real(v), ReferenceReal(v)) << ReferenceReal(v);
    EXPECT_EQ(textform::Fixed6(v), ReferenceFixed6(v)) << ReferenceFixed6(v);
    // The prefix shows that the append form keeps what is there and writes the same digits as
    // Fixed6.
    std::string appended = "x,";
    textform::AppendFixed6(appended, v);
    EXPECT_EQ(appended, "x," + ReferenceFixed6(v));
  }
}

TEST(TextformFastForms, MatchTheReferenceOnRandomValues) {
  // Random bit patterns (every exponent), random ratios of counts (the statistics' kind of
  // value) and values a sixth decimal's half away from a tie.
  std::mt19937_64 rng(20261231);
  std::uniform_int_distribution<int64_t> counts(0, 100000000);
  for (int i = 0; i < 200000; ++i) {
    // Copying raw bits reaches subnormals, infinities and NaNs as well as ordinary values, which a
    // real-valued distribution would hardly give.
    const uint64_t bits = rng();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    // The remainder plus one keeps the divisor between 1 and 1000, so it is never zero.
    const double ratio =
        static_cast<double>(counts(rng)) / static_cast<double>(counts(rng) % 1000 + 1);
    // A count of 7 gives 0.0000075, whose seventh decimal is a 5. The nearest double usually lies
    // slightly to one side, and the formatter must see which.
    const double nearTie = (static_cast<double>(counts(rng)) + 0.5) / 1e6;
    // Dividing by 2^30 brings a ratio of at most 1e8 below 0.1, so small values are covered too.
    for (const double x : {v, ratio, -ratio, nearTie, std::ldexp(ratio, -30)}) {
      // ASSERT ends the test at the first mismatch instead of reporting up to a million of them.
      ASSERT_EQ(textform::Real(x), ReferenceReal(x)) << ReferenceReal(x);
      ASSERT_EQ(textform::Fixed6(x), ReferenceFixed6(x)) << ReferenceFixed6(x);
    }
  }
}

TEST(TextformFixed6, LargestValueFits) {
  const std::string s = textform::Fixed6(std::numeric_limits<double>::max());
  // 309 integer digits, then the point and six decimals; the negative value below needs one more
  // for its sign.
  EXPECT_EQ(s.size(), 309u + 7u);
  EXPECT_EQ(s.substr(0, 6), "179769");
  EXPECT_EQ(s.substr(s.size() - 7), ".000000");
  EXPECT_EQ(textform::Fixed6(-std::numeric_limits<double>::max()).size(), 309u + 8u);
}

// Runs the body with the process's zone set to tz, restoring the old one afterwards.
class TextformTimestamp : public ::testing::Test {
 protected:
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    // The C library takes up a changed TZ for its local time conversions through tzset, so setting
    // the variable alone is not enough.
    tzset();
  }
  void SetUp() override {
    const char* old = getenv("TZ");
    hadTz_ = old != nullptr;
    // The value is copied because a later setenv may invalidate the pointer that getenv returned.
    if (hadTz_) oldTz_ = old;
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", oldTz_.c_str(), 1);
    } else {
      // An unset TZ is not the same as an empty one: unset selects the system's default zone, so
      // it has to be removed rather than set to "".
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string oldTz_;
};

constexpr int64_t kSec = 1000000000;
// 2023-04-05 08:20:30 UTC.
constexpr int64_t kApril5 = 1680682830;

// The timestamp cache is kept per whole second; each zone below uses seconds of its own, so
// a cached second of another zone is never reused.
TEST_F(TextformTimestamp, TimestampInUtc) {
  SetZone("UTC0");
  EXPECT_EQ(textform::TimestampText(Timestamp{kApril5 * kSec}), "2023-04-05 08:20:30 +0000 UTC");
  // Trailing zeros of the fraction are dropped, and a zero fraction drops the point as well; the
  // next check shows that leading zeros stay.
  EXPECT_EQ(textform::TimestampText(Timestamp{kApril5 * kSec + 123456000}),
            "2023-04-05 08:20:30.123456 +0000 UTC");
  EXPECT_EQ(textform::TimestampText(Timestamp{kApril5 * kSec + 1}),
            "2023-04-05 08:20:30.000000001 +0000 UTC");
  EXPECT_EQ(textform::TimestampText(Timestamp{kApril5 * kSec + 999999999}),
            "2023-04-05 08:20:30.999999999 +0000 UTC");
  EXPECT_EQ(textform::TimestampText(Timestamp{0}), "1970-01-01 00:00:00 +0000 UTC");
  // Before the epoch the fraction still counts forward from the whole second below.
  EXPECT_EQ(textform::TimestampText(Timestamp{-1}), "1969-12-31 23:59:59.999999999 +0000 UTC");
  // Half a second before the epoch is whole second -1 plus 500000000 ns, hence 23:59:59.5 and not
  // a negative fraction.
  EXPECT_EQ(textform::TimestampText(Timestamp{-kSec / 2}), "1969-12-31 23:59:59.5 +0000 UTC");
  EXPECT_EQ(textform::TimestampText(Timestamp{std::numeric_limits<int64_t>::max()}),
            "2262-04-11 23:47:16.854775807 +0000 UTC");
  // The whole second is rounded down to -9223372037, which leaves 1000000000 - 854775807 =
  // 145224193 ns.
  EXPECT_EQ(textform::TimestampText(Timestamp{std::numeric_limits<int64_t>::min() + 1}),
            "1677-09-21 00:12:43.145224193 +0000 UTC");
}

TEST_F(TextformTimestamp, TimestampInZoneWithSummerTime) {
  // POSIX zone strings count offsets as positive to the west, so "-1" means one hour ahead of UTC.
  // Summer time runs from the last Sunday of March to the last Sunday of October, ending at 3:00
  // local time.
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t t = (kApril5 + 7) * kSec;
  EXPECT_EQ(textform::TimestampText(Timestamp{t + 123456000}),
            "2023-04-05 10:20:37.123456 +0200 CEST");
  // The same second as the check before, now without a fraction: nothing of the earlier .123456
  // may remain.
  EXPECT_EQ(textform::TimestampText(Timestamp{t}), "2023-04-05 10:20:37 +0200 CEST");
  // 2023-01-15 12:00:00 UTC in winter time.
  EXPECT_EQ(textform::TimestampText(Timestamp{1673784000 * kSec}), "2023-01-15 13:00:00 +0100 CET");
  // The last second of summer time and the first of winter time (2023-10-29 01:00:00 UTC).
  EXPECT_EQ(textform::TimestampText(Timestamp{1698541199 * kSec + 5}),
            "2023-10-29 02:59:59.000000005 +0200 CEST");
  // The local clock repeats the hour from 02:00, so only the offset and the zone name tell this
  // time from the one an hour earlier.
  EXPECT_EQ(textform::TimestampText(Timestamp{1698541200 * kSec + 5}),
            "2023-10-29 02:00:00.000000005 +0100 CET");
}

TEST_F(TextformTimestamp, TimestampOffsetsWestAndHalfHours) {
  // Angle brackets allow a zone name with a sign and digits. The name here equals the offset,
  // which is why -0330 appears twice in the text.
  SetZone("<-0330>3:30");
  EXPECT_EQ(textform::TimestampText(Timestamp{(kApril5 + 11) * kSec}),
            "2023-04-05 04:50:41 -0330 -0330");
  SetZone("IST-5:30");
  // The minutes of the offset count too: 08:20:42 UTC plus 5:30 is 13:50:42.
  EXPECT_EQ(textform::TimestampText(Timestamp{(kApril5 + 12) * kSec}),
            "2023-04-05 13:50:42 +0530 IST");
}

TEST_F(TextformTimestamp, ZeroTimeIsYearOneUtcInEveryZone) {
  SetZone("CET-1CEST,M3.5.0,M10.5.0/3");
  // The zone set above must have no effect on this value: neither the CET name nor its offset may
  // appear.
  EXPECT_EQ(textform::TimestampText(timepoint::kZeroTime), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_TRUE(timepoint::kZeroTime.IsZero());
}

TEST(TextformQuote, Escapes) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a b", R"("a b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\tx\r", R"("l1\nl2\tx\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      {"caf\xc3\xa9 \xc2\xb5s \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xc2\xb5s \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", R"("\xff\xfe")"},            // bytes that are not UTF-8
      {"\xc3", R"("\xc3")"},                    // a sequence cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},            // an overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // a surrogate
      {"\xc2\x85", R"("\u0085")"},              // a C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, supplementary plane
      {"\xf0\x9f\xbf\xbf", R"("\U0001ffff")"},  // a non-character
  };
  for (const auto& c : cases) EXPECT_EQ(textform::Quoted(c.in), c.want) << c.want;
}

}  // namespace
