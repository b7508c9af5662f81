#include "textform/textform.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <string_view>

namespace textform {

namespace {

using timepoint::kNsPerSecond;
using timepoint::kYear1ToEpochSeconds;
using timepoint::Timestamp;

// A small text of fixed room, for the per-second parts kept in the cache.
struct Piece {
  char text[48];
  size_t len = 0;
  void Push(char c) {
    if (len < sizeof text) text[len++] = c;
  }
  void Append(std::string_view s) {
    for (char c : s) Push(c);
  }
  void TwoDigits(int v) {
    Push(static_cast<char>('0' + v / 10 % 10));
    Push(static_cast<char>('0' + v % 10));
  }
};

// Writes the decimals of v (prec digits, trailing zeros and then the point dropped) backwards
// ending at buf[w]; returns the new start and v with the decimals removed.
size_t PutFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t PutUnsigned(char* buf, size_t w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return w;
}

// The parts of a timestamp that depend only on its whole second: "2023-04-05 10:20:30" and
// " +0200 CEST". One entry per thread: consecutive timestamps very often share a second.
struct SecondCache {
  bool valid = false;
  int64_t sec = 0;
  Piece date;
  Piece zone;
};

thread_local SecondCache tCache;

void FillSecond(SecondCache& c, int64_t sec) {
  const auto t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) {
    // Not convertible by the C library (cannot happen for 64-bit nanosecond times): UTC.
    std::memset(&tm, 0, sizeof tm);
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
    tm.tm_zone = "UTC";
  }
  Piece& d = c.date;
  d.len = 0;
  const int year = tm.tm_year + 1900;  // always four digits in the 64-bit nanosecond range
  d.TwoDigits(year / 100);
  d.TwoDigits(year % 100);
  d.Push('-');
  d.TwoDigits(tm.tm_mon + 1);
  d.Push('-');
  d.TwoDigits(tm.tm_mday);
  d.Push(' ');
  d.TwoDigits(tm.tm_hour);
  d.Push(':');
  d.TwoDigits(tm.tm_min);
  d.Push(':');
  d.TwoDigits(tm.tm_sec);

  // The offset in whole minutes (the seconds of odd historical offsets are not shown).
  long minutes = tm.tm_gmtoff / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  const int hh = static_cast<int>(minutes / 60);
  const int mm = static_cast<int>(minutes % 60);
  Piece& z = c.zone;
  z.len = 0;
  z.Push(' ');
  z.Push(sign);
  z.TwoDigits(hh);
  z.TwoDigits(mm);
  z.Push(' ');
  const std::string_view name = tm.tm_zone != nullptr ? tm.tm_zone : "";
  if (!name.empty()) {
    z.Append(name.substr(0, sizeof z.text - z.len));
  } else {  // a zone without an abbreviation is named by its offset
    z.Push(sign);
    z.TwoDigits(hh);
    if (mm != 0) z.TwoDigits(mm);
  }
  c.sec = sec;
  c.valid = true;
}

}  // namespace

void AppendInt(std::string& out, int64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

void AppendReal(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  // Shortest round-trip digits: plain for a decimal exponent from -4 to 5, otherwise the
  // form [-]d[.ddd]e±XX. The shortest digits of a double keep its decimal exponent (1e-4's
  // double lies above 1e-4, 1e6 is exact), so the magnitude alone decides the notation, and
  // plain notation's shortest text has the same digits as the exponent form's.
  char buf[40];
  const double a = std::fabs(v);
  if (a < 1e6 && v == static_cast<double>(static_cast<int32_t>(v)) &&
      !(v == 0 && std::signbit(v))) {
    // A whole number of plain notation (counts, sizes): its digits are its shortest form.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<int32_t>(v));
    (void)ec;
    out.append(buf, end);
    return;
  }
  const auto format =
      (a >= 1e-4 && a < 1e6) || a == 0 ? std::chars_format::fixed : std::chars_format::scientific;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, format);
  (void)ec;
  out.append(buf, end);
}

void AppendDuration(std::string& out, int64_t ns) {
  char buf[40];
  size_t w = sizeof buf;
  const bool neg = ns < 0;
  uint64_t u = static_cast<uint64_t>(ns);
  if (neg) u = 0 - u;  // also right for the most negative value
  if (u < static_cast<uint64_t>(kNsPerSecond)) {
    if (u == 0) {
      out.append("0s");
      return;
    }
    int prec;
    buf[--w] = 's';
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5, the micro sign, in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = PutFraction(buf, w, u, prec);
    w = PutUnsigned(buf, w, u);
  } else {
    buf[--w] = 's';
    w = PutFraction(buf, w, u, 9);
    w = PutUnsigned(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = PutUnsigned(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = PutUnsigned(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - w);
}

void AppendTimestamp(std::string& out, Timestamp t) {
  if (t.IsZero()) {
    out.append("0001-01-01 00:00:00 +0000 UTC");
    return;
  }
  int64_t sec = t.ns / kNsPerSecond;
  int64_t frac = t.ns % kNsPerSecond;
  if (frac < 0) {
    frac += kNsPerSecond;
    --sec;
  }
  SecondCache& c = tCache;
  if (!c.valid || c.sec != sec) FillSecond(c, sec);
  out.append(c.date.text, c.date.len);
  if (frac != 0) {
    char buf[16];
    size_t w = sizeof buf;
    auto u = static_cast<uint64_t>(frac);
    w = PutFraction(buf, w, u, 9);
    out.append(buf + w, sizeof buf - w);
  }
  out.append(c.zone.text, c.zone.len);
}

void AppendBool(std::string& out, bool v) { out.append(v ? "true" : "false"); }

char* PutFixed6(char* p, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    const std::string_view word = std::isnan(v) ? "NaN" : v > 0 ? "+Inf" : "-Inf";
    return std::copy(word.begin(), word.end(), p);
  }
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
  // v = mantissa * 2^exponent, exactly.
  const uint64_t mantissa = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
  const int exponent = (biased == 0 ? 1 : biased) - 1075;
  uint64_t whole = 0;     // the integer part of |v|
  uint64_t decimals = 0;  // the six decimals, rounded to nearest on the binary value, ties to even
  if (exponent >= 0) {
    // A whole number; from 2^64 on (exponent 12 and more) the general path takes it.
    if (exponent > 11) {
      return std::to_chars(p, p + kMaxFixed6Bytes, v, std::chars_format::fixed, 6).ptr;
    }
    whole = mantissa << exponent;
  } else {
    const auto shift = static_cast<unsigned>(-exponent);
    const unsigned __int128 scaled = static_cast<unsigned __int128>(mantissa) * 1000000;
    unsigned __int128 millionths = 0;  // scaled < 2^73: from a shift of 75 on, below a half
    if (shift < 75) {
      const unsigned __int128 one = 1;
      millionths = scaled >> shift;
      const unsigned __int128 rest = scaled & ((one << shift) - 1);
      const unsigned __int128 half = one << (shift - 1);
      if (rest > half || (rest == half && (millionths & 1) != 0)) ++millionths;
    }
    if ((millionths >> 64) == 0) {  // the usual case: a 64-bit division
      const auto m = static_cast<uint64_t>(millionths);
      whole = m / 1000000;
      decimals = m % 1000000;
    } else {
      whole = static_cast<uint64_t>(millionths / 1000000);
      decimals = static_cast<uint64_t>(millionths % 1000000);
    }
  }
  if ((bits >> 63) != 0) *p++ = '-';  // negative zero and values that round to 0 included
  p = std::to_chars(p, p + 20, whole).ptr;
  *p++ = '.';
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  for (int i = 4; i >= 0; i -= 2) {
    const auto pair = static_cast<size_t>(decimals % 100) * 2;
    decimals /= 100;
    p[i] = kPairs[pair];
    p[i + 1] = kPairs[pair + 1];
  }
  return p + 6;
}

void AppendFixed6(std::string& out, double v) {
  char buf[kMaxFixed6Bytes];
  out.append(buf, PutFixed6(buf, v));
}

std::string Int(int64_t v) {
  std::string s;
  AppendInt(s, v);
  return s;
}

std::string Real(double v) {
  std::string s;
  AppendReal(s, v);
  return s;
}

std::string DurationText(int64_t ns) {
  std::string s;
  AppendDuration(s, ns);
  return s;
}

std::string TimestampText(Timestamp t) {
  std::string s;
  AppendTimestamp(s, t);
  return s;
}

std::string Fixed6(double v) {
  std::string s;
  AppendFixed6(s, v);
  return s;
}

}  // namespace textform
