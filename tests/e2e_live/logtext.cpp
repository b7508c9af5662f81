/*
 * Reads logged text back into values and is strict about it. Each parser matches the whole text
 * against a pattern, and those for log lines, durations and timestamps then refuse spellings the
 * pattern alone would let through, so 1.50ms or an unfinished escape gives nullopt instead of a
 * near guess. The parsers share no state and do not call one another; ParseDuration leans on the
 * helper Scaled for its decimals.
 */
#include "e2e_live/logtext.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <regex>

namespace livetest {

std::optional<LogLine> ParseLogLine(const std::string& line) {
  static const std::regex head(
      R"re(^time="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:Z|[+-]\d\d:\d\d))" level=([a-z]+)(?: msg=(.*))?$)re");
  std::smatch m;
  if (!std::regex_match(line, m, head)) return std::nullopt;
  LogLine out{m[1].str(), m[2].str(), ""};
  // A line without msg is valid and has an empty message, but msg= with nothing after it is
  // refused; a written empty message needs its two quotes.
  if (!m[3].matched) return out;
  std::string v = m[3].str();
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    static const std::regex bare(R"re(^[A-Za-z0-9./@^_+-]+$)re");
    if (!std::regex_match(v, bare)) return std::nullopt;
    out.msg = v;
    return out;
  }
  if (v.size() < 2 || v.back() != '"') return std::nullopt;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    char c = v[i];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out.msg.push_back(c);
      continue;
    }
    // A backslash right before the closing quote escapes that quote, so the value never ends: in
    // "a\" (four characters) i is 2, and 2 + 2 reaches the size.
    if (i + 2 >= v.size()) return std::nullopt;
    char e = v[++i];
    switch (e) {
      case '"':
        out.msg.push_back('"');
        break;
      case '\\':
        out.msg.push_back('\\');
        break;
      case 'n':
        out.msg.push_back('\n');
        break;
      case 't':
        out.msg.push_back('\t');
        break;
      case 'r':
        out.msg.push_back('\r');
        break;
      default:
        // An escape not listed above keeps its backslash, so \x41 stays as those four characters.
        out.msg.push_back('\\');
        out.msg.push_back(e);
        break;
    }
  }
  return out;
}

std::optional<std::string> ParseFatalLine(const std::string& line) {
  static const std::regex fatal(R"re(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)re");
  std::smatch m;
  if (!std::regex_match(line, m, fatal)) return std::nullopt;
  return m[1].str();
}

namespace {

// "12.345" with the unit's number of nanoseconds; at most maxDecimals decimals.
std::optional<int64_t> Scaled(const std::string& number, int64_t unit, int maxDecimals) {
  static const std::regex form(R"re(^(\d+)(?:\.(\d+))?$)re");
  std::smatch m;
  if (!std::regex_match(number, m, form)) return std::nullopt;
  std::string frac = m[2].matched ? m[2].str() : "";
  if (static_cast<int>(frac.size()) > maxDecimals) return std::nullopt;
  if (!frac.empty() && frac.back() == '0') return std::nullopt;  // trailing zeros are dropped
  // Integers keep the result exact: 12.345 with unit 1000000 is 12000000 + 300000 + 40000 + 5000 =
  // 12345000. The callers' maxDecimals equals the number of zeros in the unit, so place never
  // falls below 1.
  int64_t value = std::stoll(m[1].str()) * unit;
  int64_t place = unit;
  for (char c : frac) {
    place /= 10;
    value += (c - '0') * place;
  }
  return value;
}

}  // namespace

std::optional<int64_t> ParseDuration(const std::string& text) {
  // Taken first, because the seconds branch refuses values under one second and would turn zero
  // away.
  if (text == "0s") return 0;
  std::string t = text;
  bool negative = !t.empty() && t[0] == '-';
  if (negative) t.erase(0, 1);
  auto ends = [&](const std::string& suffix) {
    return t.size() > suffix.size() &&
           t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  std::optional<int64_t> v;
  // The plain "s" must be tried last, since the other three suffixes end in it too. Each branch
  // also holds its unit to its range: 1000ns is refused because that length is written 1µs.
  if (ends("ns")) {
    v = Scaled(t.substr(0, t.size() - 2), 1, 0);
    if (v && *v >= 1000) return std::nullopt;
  } else if (ends("\xC2\xB5s")) {
    // The micro sign takes two bytes in UTF-8, so the suffix is three bytes long.
    v = Scaled(t.substr(0, t.size() - 3), 1000, 3);
    if (v && (*v < 1000 || *v >= 1000000)) return std::nullopt;
  } else if (ends("ms")) {
    v = Scaled(t.substr(0, t.size() - 2), 1000000, 6);
    if (v && (*v < 1000000 || *v >= 1000000000)) return std::nullopt;
  } else if (ends("s")) {
    static const std::regex form(R"re(^(?:(\d+)h)?(?:(\d+)m)?(\d+(?:\.\d+)?)s$)re");
    std::smatch m;
    if (!std::regex_match(t, m, form)) return std::nullopt;
    auto seconds = Scaled(m[3].str(), 1000000000, 9);
    if (!seconds) return std::nullopt;
    int64_t hours = m[1].matched ? std::stoll(m[1].str()) : 0;
    int64_t minutes = m[2].matched ? std::stoll(m[2].str()) : 0;
    // Minutes appear whenever hours do; seconds stay below a minute, minutes below an hour.
    if (m[1].matched && !m[2].matched) return std::nullopt;
    if (*seconds >= 60000000000LL || (m[1].matched && minutes >= 60)) return std::nullopt;
    // For 2m3.5s this is (0 * 60 + 2) * 60 = 120 seconds, plus 3500000000 ns, giving 123500000000.
    v = ((hours * 60 + minutes) * 60) * 1000000000LL + *seconds;
    if (*v < 1000000000LL) return std::nullopt;
  }
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

std::optional<ParsedTime> ParseTimestamp(const std::string& text) {
  static const std::regex form(
      R"re(^(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))? (([+-])(\d\d)(\d\d) ([A-Za-z0-9+-]+))$)re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift the
  // result.
  int64_t seconds = static_cast<int64_t>(timegm(&tm));
  int offset = (std::stoi(m[10].str()) * 60 + std::stoi(m[11].str())) * 60;
  // Local time is ahead of UTC for a positive offset, so 10:20:30 +0200 loses 7200 seconds and
  // becomes 08:20:30 UTC.
  seconds -= m[9].str() == "-" ? -offset : offset;
  ParsedTime out;
  std::string frac = m[7].matched ? m[7].str() : "";
  if (!frac.empty() && frac.back() == '0') return std::nullopt;
  // Counted before the padding below, which turns 123456 into 123456000 nanoseconds and would make
  // every count 9.
  out.fractionDigits = static_cast<int>(frac.size());
  frac.resize(9, '0');
  out.unixNanos = seconds * 1000000000LL + std::stoll(frac);
  out.zone = m[8].str();
  return out;
}

std::optional<double> ParseReal(const std::string& text) {
  if (text == "+Inf") return HUGE_VAL;
  if (text == "-Inf") return -HUGE_VAL;
  if (text == "NaN") return std::nan("");
  static const std::regex form(R"re(^-?\d+(?:\.\d+)?(?:e[+-]\d{2,})?$)re");
  // The pattern guards strtod, which alone would also take leading blanks, hexadecimal numbers or
  // a number followed by other text.
  if (!std::regex_match(text, form)) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace livetest
