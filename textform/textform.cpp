#include "textform/textform.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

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
  // Shortest round-trip digits in the form [-]d[.ddd]e±XX.
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, static_cast<size_t>(end - buf));
  const size_t ePos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (exp < -4 || exp > 5) {
    out.append(sci);  // the exponent form is already the wanted one
    return;
  }
  size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  char digits[24];
  size_t n = 0;
  for (size_t i = pos; i < ePos; ++i) {
    if (sci[i] != '.') digits[n++] = sci[i];
  }
  if (exp >= 0) {
    const auto intLen = static_cast<size_t>(exp) + 1;
    if (n <= intLen) {
      out.append(digits, n);
      out.append(intLen - n, '0');
    } else {
      out.append(digits, intLen);
      out.push_back('.');
      out.append(digits + intLen, n - intLen);
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  }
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

void AppendFixed6(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[400];  // the largest double has 309 integer digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
  (void)ec;
  out.append(buf, end);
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
