#include "verdictReader/verdictReader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "pkg/slots/slots.h"
#include "platform/errnoText.h"
#include "platform/writeAll.h"

namespace verdictReader {

namespace {

constexpr int kReportLines = 51;
constexpr size_t kReadBlock = size_t{1} << 20;
constexpr int64_t kNsPerSecond = 1000000000;

// The statistics file's header: the key column, then the names of the slots it writes.
std::vector<std::string_view> StatisticsHeader() {
  std::vector<std::string_view> header{slots::kKeyColumn};
  for (int slot : slots::kColumnSlots) header.push_back(slots::kTable[slot].name);
  return header;
}
const std::vector<std::string_view> kStatisticsHeader = StatisticsHeader();

std::string ErrorText(const std::string& what, int err) {
  return what + ": " + platform::ErrnoText(err, platform::FirstLetter::AsWritten);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// White space as a regular expression's \s takes it among the ASCII characters (the
// separators 0x1C to 0x1F included).
bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of n hex digits at s[at], or -1.
int64_t HexDigits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexValue(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The length of the UTF-8 character that starts with byte b (1 for a stray byte).
size_t CharLength(unsigned char b) {
  if (b >= 0xF0 && b <= 0xF7) return 4;
  if (b >= 0xE0) return b <= 0xEF ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

// The character a letter escape stands for (\a \b \f \n \r \t \v), or 0.
char LetterEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    default:
      return 0;
  }
}

void Unquote(std::string_view body, std::string& out) {
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out.push_back(body[i++]);
      continue;
    }
    const char c = body[i + 1];
    if (const char letter = LetterEscape(c)) {
      out.push_back(letter);
      i += 2;
      continue;
    }
    if (c == 'x') {
      const int64_t v = HexDigits(body, i + 2, 2);
      if (v >= 0) {
        out.push_back(static_cast<char>(v));
        i += 4;
        continue;
      }
    } else if (c == 'u' || c == 'U') {
      const size_t digits = c == 'u' ? 4 : 8;
      const int64_t v = HexDigits(body, i + 2, digits);
      if (v >= 0 && v <= 0x10FFFF) {
        AppendUtf8(out, static_cast<uint32_t>(v));
        i += 2 + digits;
        continue;
      }
    }
    // Any other escaped character (a quote, a backslash, ...) stands for itself.
    const size_t n = std::min(CharLength(static_cast<unsigned char>(c)), body.size() - i - 1);
    out.append(body.substr(i + 1, n));
    i += 1 + n;
  }
}

std::optional<int64_t> ParseInt(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i]) || __builtin_mul_overflow(v, 10, &v) ||
        __builtin_add_overflow(v, s[i] - '0', &v)) {
      return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// days since 1970-01-01 of a civil date
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool Digits(std::string_view s, size_t at, size_t n, int64_t& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[at + i])) return false;
    v = v * 10 + (s[at + i] - '0');
  }
  return true;
}

// A CSV field as the table writes it: quoted when it holds a comma, a quote or a line feed.
void AppendField(std::string& out, std::string_view field) {
  // One pass over the bytes (a find_first_of looks each one up in the set).
  bool plain = true;
  for (char c : field) plain &= c != ',' && c != '"' && c != '\n';
  if (plain) {
    out.append(field);
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

// The decimal digits of v.
void AppendInt(std::string& out, int64_t v) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// SecondsText(ns), appended.
void AppendSeconds(std::string& out, int64_t ns) {
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    out.push_back('-');
    u = 0 - u;
  }
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, u / kNsPerSecond).ptr);
  uint64_t frac = u % kNsPerSecond;
  if (frac == 0) return;
  int width = 9;
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  char* end = std::to_chars(digits, digits + sizeof digits, frac).ptr;
  out.push_back('.');
  out.append(static_cast<size_t>(width - (end - digits)), '0');
  out.append(digits, end);
}

// Sets out to the ISO 8601 form of a report timestamp, in place (see IsoTime).
void AssignIsoTime(std::string& out, std::string_view text) {
  std::string_view parts[3];
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size() && n < 3; ++i) {
    if (i == text.size() || text[i] == ' ') {
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n < 3) {
    out.assign(text);
    return;
  }
  const std::string_view offset = parts[2];
  out.assign(parts[0]).append("T").append(parts[1]);
  out.append(offset.substr(0, 3))
      .append(":")
      .append(offset.substr(std::min<size_t>(3, offset.size()), 2));
}

// A line inside a report whose message cannot name a value the table keeps (all of them begin
// with "Flow "), told from its fixed start alone: time="<20 characters, no blank>" level=info
// msg=" and a message whose first five bytes are neither "Flow " nor hold an escape. Most of
// a report's lines are these; any other line is read whole.
bool NeedlessReportLine(std::string_view line) {
  static constexpr std::string_view kTime = "time=\"";
  static constexpr std::string_view kLevel = "\" level=info msg=\"";
  static constexpr size_t kStampLength = 20;
  static constexpr size_t kBody = kTime.size() + kStampLength + kLevel.size();
  static constexpr std::string_view kFlow = "Flow ";
  if (line.size() < kBody + kFlow.size()) return false;
  const char* p = line.data();
  if (std::memcmp(p, kTime.data(), kTime.size()) != 0 ||
      std::memcmp(p + kTime.size() + kStampLength, kLevel.data(), kLevel.size()) != 0 ||
      std::memchr(p + kTime.size(), ' ', kStampLength) != nullptr) {
    return false;  // the message may start elsewhere: read the line whole
  }
  const char* body = p + kBody;
  return std::memcmp(body, kFlow.data(), kFlow.size()) != 0 &&
         std::memchr(body, '\\', kFlow.size()) == nullptr;
}

// Reads a file a line at a time in large blocks; a line is a view valid until the next call.
// With a follower, the end of the file is only its end so far until the follower says the
// file is whole.
class LineReader {
 public:
  explicit LineReader(int fd, Follower* follower = nullptr)
      : fd_(fd), follower_(follower), buffer_(new char[kReadBlock]) {}
  // False at the end of the file; err is set when a read failed.
  bool Next(std::string_view& line, int& err) {
    for (;;) {
      if (at_ < have_) {
        const char* start = buffer_.get() + at_;
        const void* nl = std::memchr(start, '\n', have_ - at_);
        if (nl != nullptr) {
          const size_t n = static_cast<const char*>(nl) - start;
          at_ += n + 1;
          if (carry_.empty()) {
            line = std::string_view(start, n);
          } else {
            carry_.append(start, n);
            held_.swap(carry_);
            carry_.clear();
            line = held_;
          }
          return true;
        }
        carry_.append(start, have_ - at_);
        at_ = have_;
      }
      ssize_t got;
      do {
        got = ::read(fd_, buffer_.get(), kReadBlock);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        err = errno;
        return false;
      }
      at_ = 0;
      have_ = static_cast<size_t>(got);
      if (got == 0) {
        if (follower_ != nullptr && !follower_->Whole()) {
          follower_->Wait();  // the writer goes on, or has ended: read again either way
          continue;
        }
        if (carry_.empty()) return false;
        held_.swap(carry_);
        carry_.clear();
        line = held_;
        return true;
      }
    }
  }

 private:
  int fd_;
  Follower* follower_;
  std::unique_ptr<char[]> buffer_;
  size_t at_ = 0;
  size_t have_ = 0;
  std::string carry_;  // the start of a line that runs past the block
  std::string held_;
};

// The fields of one CSV record (excel dialect: quotes doubled inside quoted fields, a quoted
// field may span lines); false at the end of the file. The fields are views valid until the
// next call: of the line itself where it holds no quote, else of copies unquoted.
class CsvReader {
 public:
  explicit CsvReader(LineReader& lines) : lines_(lines) {}
  bool Next(std::vector<std::string_view>& fields, int& err) {
    fields.clear();
    std::string_view line;
    if (!lines_.Next(line, err)) return false;
    ++lineNumber_;
    if (std::memchr(line.data(), '"', line.size()) == nullptr) {
      // The pieces between commas as they stand (a carriage return at the end left out).
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) return true;
      for (;;) {
        const size_t comma = line.find(',');
        fields.push_back(line.substr(0, comma));
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
      return true;
    }
    Quoted(line, err);
    fields.assign(owned_.begin(), owned_.end());
    return true;
  }
  int64_t LineNumber() const { return lineNumber_; }

 private:
  // The fields of a record with quotes, from its first line on, into owned_.
  void Quoted(std::string_view line, int& err) {
    std::vector<std::string>& fields = owned_;
    fields.clear();
    std::string field;
    bool quoted = false;
    bool started = false;  // a field is being read
    for (;;) {
      for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
          if (c == '"') {
            if (i + 1 < line.size() && line[i + 1] == '"') {
              field.push_back('"');
              ++i;
            } else {
              quoted = false;
            }
          } else {
            field.push_back(c);
          }
        } else if (c == '"' && !started) {
          quoted = true;
          started = true;
        } else if (c == ',') {
          fields.push_back(std::move(field));
          field.clear();
          started = false;
        } else if (c == '\r' && i + 1 == line.size()) {
          break;
        } else {
          field.push_back(c);
          started = true;
        }
      }
      if (!quoted) break;
      field.push_back('\n');
      if (!lines_.Next(line, err)) break;
      ++lineNumber_;
    }
    if (!fields.empty() || started || !field.empty()) fields.push_back(std::move(field));
  }

  LineReader& lines_;
  int64_t lineNumber_ = 0;
  std::vector<std::string> owned_;
};

}  // namespace

const std::vector<int64_t> kCheckpointCounts = {100000,  500000,  1000000, 1500000,
                                                2500000, 3000000, 4000000, 5000000};

std::optional<std::string_view> Message(std::string_view line, std::string& scratch) {
  const size_t at = line.find(" msg=");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = line.substr(at + 5);
  while (!value.empty() && value.back() == '\n') value.remove_suffix(1);
  if (value.empty() || value[0] != '"') return value;
  const size_t end = value.rfind('"');
  const std::string_view body = end > 0 ? value.substr(1, end - 1) : value.substr(1);
  if (body.find('\\') == std::string_view::npos) return body;
  scratch.clear();
  Unquote(body, scratch);
  return std::string_view(scratch);
}

std::optional<Verdict> VerdictOf(std::string_view message) {
  // One trailing line feed may stand after the probability; no other.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  if (message.find('\n') != std::string_view::npos) return std::nullopt;
  size_t p = message.size();
  while (p > 0 && !IsBlank(message[p - 1])) --p;
  if (p == message.size() || p == 0 || message[p - 1] != ' ') return std::nullopt;
  const std::string_view probability = message.substr(p);
  const std::string_view head = message.substr(0, p - 1);
  std::string_view label;
  for (std::string_view l : {std::string_view("Malicious"), std::string_view("Benign")}) {
    if (head.size() >= l.size() + 2 && head.substr(head.size() - l.size()) == l &&
        head.substr(head.size() - l.size() - 2, 2) == ": ") {
      label = l;
    }
  }
  if (label.empty()) return std::nullopt;
  const std::string_view key = head.substr(0, head.size() - label.size() - 2);
  // "--" with a character before and after it.
  const size_t dash = key.find("--", 1);
  if (dash == std::string_view::npos || dash + 2 >= key.size()) return std::nullopt;
  return Verdict{key, label, probability};
}

std::optional<int64_t> DurationNs(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  std::string_view body = text;
  while (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == "0s" || body == "0") return 0;
  struct Unit {
    std::string_view name;
    int64_t ns;
  };
  // In the order a match is tried: "ms" before "m", "m" before "s".
  static constexpr Unit kUnits[] = {{"h", int64_t{3600} * kNsPerSecond},
                                    {"ms", 1000000},
                                    {"m", int64_t{60} * kNsPerSecond},
                                    {"s", kNsPerSecond},
                                    {"us", 1000},
                                    {"\xC2\xB5s", 1000},
                                    {"ns", 1}};
  __int128 total = 0;
  size_t i = 0;
  while (i < body.size()) {
    const size_t start = i;
    while (i < body.size() && IsDigit(body[i])) ++i;
    if (i == start) return std::nullopt;
    const std::string_view whole = body.substr(start, i - start);
    std::string_view frac;
    if (i < body.size() && body[i] == '.') {
      const size_t f = ++i;
      while (i < body.size() && IsDigit(body[i])) ++i;
      frac = body.substr(f, i - f);
    }
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (body.substr(i, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (unit == nullptr) return std::nullopt;
    i += unit->name.size();
    // More digits than 20 make no duration that fits (nor does any sum with them).
    if (whole.size() > 20) return std::nullopt;
    __int128 w = 0;
    for (char c : whole) w = w * 10 + (c - '0');
    total += w * unit->ns;
    // Digits past the 20th move the result by less than a nanosecond.
    if (frac.size() > 20) frac = frac.substr(0, 20);
    if (!frac.empty()) {
      __int128 f = 0, scale = 1;
      for (char c : frac) {
        f = f * 10 + (c - '0');
        scale *= 10;
      }
      total += f * unit->ns / scale;
    }
    if (total > INT64_MAX) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  return static_cast<int64_t>(negative ? -total : total);
}

std::string IsoTime(std::string_view text) {
  std::string out;
  AssignIsoTime(out, text);
  return out;
}

std::optional<Instant> EpochTime(std::string_view iso) {
  // YYYY-MM-DDTHH:MM:SS[.fraction]+HH:MM (any one character between date and time).
  if (iso.size() < 6) return std::nullopt;
  const std::string_view zone = iso.substr(iso.size() - 6);
  const std::string_view dateTime = iso.substr(0, iso.size() - 6);
  const size_t dot = dateTime.find('.');
  const std::string_view whole = dateTime.substr(0, dot);
  const std::string_view frac =
      dot == std::string_view::npos ? std::string_view() : dateTime.substr(dot + 1);
  int64_t y, mo, d, h, mi, s, zh, zm;
  if (whole.size() != 19 || !Digits(whole, 0, 4, y) || whole[4] != '-' ||
      !Digits(whole, 5, 2, mo) || whole[7] != '-' || !Digits(whole, 8, 2, d) ||
      !Digits(whole, 11, 2, h) || whole[13] != ':' || !Digits(whole, 14, 2, mi) ||
      whole[16] != ':' || !Digits(whole, 17, 2, s)) {
    return std::nullopt;
  }
  if ((zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, zh) || zone[3] != ':' ||
      !Digits(zone, 4, 2, zm) || zh > 23 || zm > 59) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0) ||
      h > 23 || mi > 59 || s > 59) {
    return std::nullopt;
  }
  // The first nine digits of the fraction count; what follows them is not looked at.
  int64_t fracNs = 0;
  if (!frac.empty()) {
    for (size_t i = 0; i < 9; ++i) {
      if (i < frac.size() && !IsDigit(frac[i])) return std::nullopt;
      fracNs = fracNs * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    }
  }
  const int64_t zoneSeconds = (zone[0] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  const int64_t seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - zoneSeconds;
  return Instant{seconds, fracNs};
}

std::string SecondsText(int64_t ns) {
  std::string out;
  AppendSeconds(out, ns);
  return out;
}

std::optional<std::string> Reader::Line(std::string_view line) {
  ++lineNumber_;
  if (inReport_ && NeedlessReportLine(line)) {
    if (--linesLeft_ == 0) return Finish();
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::optional<std::string_view> message = Message(line, scratch_);
  if (inReport_) {
    if (message) {
      const std::string_view text = *message;
      const size_t sep = text.find(": ");
      if (sep != std::string_view::npos) {
        const std::string_view label = text.substr(0, sep);
        const std::string_view value = text.substr(sep + 2);
        if (label == "Flow Length") {
          length_.assign(value);
          haveLength_ = true;
        } else if (label == "Flow Duration") {
          duration_.assign(value);
          haveDuration_ = true;
        } else if (label == "Flow Start Time") {
          start_.assign(value);
        } else if (label == "Flow Latest Time") {
          latest_.assign(value);
        }
      }
    }
    if (--linesLeft_ == 0) return Finish();
    return std::nullopt;
  }
  if (!message) return std::nullopt;
  const std::optional<Verdict> v = VerdictOf(*message);
  if (!v) return std::nullopt;
  inReport_ = true;
  linesLeft_ = kReportLines - 1;
  reportLine_ = lineNumber_;
  key_.assign(v->key);
  label_.assign(v->label);
  probability_.assign(v->probability);
  length_.clear();
  duration_.clear();
  start_.clear();
  latest_.clear();
  haveLength_ = haveDuration_ = false;
  return std::nullopt;
}

std::optional<std::string> Reader::End() {
  if (!inReport_) return std::nullopt;
  return Finish();
}

std::optional<std::string> Reader::Finish() {
  inReport_ = false;
  const auto where = [&] {
    return "line " + std::to_string(reportLine_) + ": the report of " + key_;
  };
  const std::optional<int64_t> packets = haveLength_ ? ParseInt(length_) : int64_t{0};
  if (!packets) return where() + ": not a flow length: " + length_;
  const std::optional<int64_t> duration = haveDuration_ ? DurationNs(duration_) : int64_t{0};
  if (!duration) return where() + ": not a duration: " + duration_;
  ++reports_;

  auto [it, added] = index_.try_emplace(key_, flows_.size());
  if (added) {
    flows_.emplace_back();
    flows_.back().key = key_;
  }
  Flow& f = flows_[it->second];
  ++f.verdicts;
  f.label = label_;
  f.probability = probability_;
  f.packets = *packets;
  f.durationNs = *duration;
  AssignIsoTime(f.firstTime, start_);
  AssignIsoTime(f.lastTime, latest_);

  // A new group where the flow was seen in the current one already, or (by time) where the
  // start times step back.
  const std::optional<Instant> start = EpochTime(f.firstTime);
  const bool steppedBack = start && previousStart_ && *start < *previousStart_;
  if (groupByTime_ < 0 || f.groupByTime == groupByTime_ || steppedBack) ++groupByTime_;
  f.groupByTime = groupByTime_;
  if (groupByRepeat_ < 0 || f.groupByRepeat == groupByRepeat_) ++groupByRepeat_;
  f.groupByRepeat = groupByRepeat_;
  previousStart_ = start;
  return std::nullopt;
}

void Reader::Statistics(std::string_view key, int64_t flowLength, int64_t flowDurationNs) {
  const auto it = index_.find(key);
  if (it == index_.end()) return;
  Flow& f = flows_[it->second];
  f.inStatistics = true;
  f.statisticsLength = flowLength;
  f.statisticsDurationNs = flowDurationNs;
}

void Follower::Wait() {
  if (whole_) return;
  pollfd p{signal_, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) <= 0) return;  // nothing yet (or EINTR): read the file again
  char buf[256];
  const ssize_t got = ::read(signal_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return;
  if (got > 0) said_.append(buf, static_cast<size_t>(got));
  // A whole line, or the end of the signal (no line, or a writer gone): the file is whole.
  const size_t end = said_.find('\n');
  if (got <= 0 || end != std::string::npos) {
    whole_ = true;
    line_ = end != std::string::npos;
    said_.resize(std::min(end, said_.size()));
  }
}

std::optional<std::string> ReadLog(const std::string& path, Reader& reader, Follower* follower) {
  const int fd = path == "-" ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrorText("open " + path, errno);
  LineReader lines(fd, follower);
  std::string_view line;
  int err = 0;
  std::optional<std::string> bad;
  while (!bad && lines.Next(line, err)) bad = reader.Line(line);
  if (fd != 0) ::close(fd);
  if (bad) return path + ": " + *bad;
  if (err != 0) return ErrorText("read " + path, err);
  if (auto e = reader.End()) return path + ": " + *e;
  return std::nullopt;
}

std::optional<std::string> ReadStatistics(const std::string& path, Reader& reader) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return ErrorText("open " + path, errno);
  }
  LineReader lines(fd);
  CsvReader csv(lines);
  std::vector<std::string_view> fields;
  int err = 0;
  std::optional<std::string> bad;
  bool header = true;
  while (!bad && csv.Next(fields, err)) {
    const auto at = [&] { return path + ":" + std::to_string(csv.LineNumber()) + ": "; };
    if (header) {
      header = false;
      if (!std::equal(fields.begin(), fields.end(), kStatisticsHeader.begin(),
                      kStatisticsHeader.end())) {
        bad = path + ": not a flow statistics file (unexpected header)";
      }
      continue;
    }
    if (fields.size() != kStatisticsHeader.size()) {
      bad = at();
      *bad += std::to_string(fields.size()) + " fields, expected ";
      *bad += std::to_string(kStatisticsHeader.size());
      continue;
    }
    // flowDuration (column 7) and flowLength (column 8): whole numbers with six decimals.
    const std::string_view duration = fields[6];
    const std::string_view length = fields[7];
    const auto d = ParseInt(duration.substr(0, duration.find('.')));
    const auto l = ParseInt(length.substr(0, length.find('.')));
    if (!d || !l) {
      bad = at();
      *bad += "not a flow length and duration: ";
      bad->append(length).append(", ").append(duration);
      continue;
    }
    reader.Statistics(fields[0], *l, *d);
  }
  ::close(fd);
  if (bad) return bad;
  if (err != 0) return ErrorText("read " + path, err);
  if (header) return path + ": not a flow statistics file (empty)";
  return std::nullopt;
}

std::string Header() {
  return "flow,src_ip,dst_ip,protocol,src_port,dst_port,label,probability,packets,duration_s,"
         "first_time,last_time,checkpoint,verdicts\n";
}

void AppendRows(std::string& out, const Reader& reader,
                const std::optional<std::vector<int64_t>>& checkpoints) {
  const std::vector<int64_t> counts =
      checkpoints
          ? *checkpoints
          : std::vector<int64_t>(kCheckpointCounts.begin(),
                                 kCheckpointCounts.begin() +
                                     std::min(reader.GroupsByRepeat(),
                                              static_cast<int64_t>(kCheckpointCounts.size())));
  const int64_t taken = static_cast<int64_t>(counts.size());
  const bool byTime = reader.GroupsByTime() <= taken;
  const int64_t groups = byTime ? reader.GroupsByTime() : reader.GroupsByRepeat();
  const int64_t offset = std::max<int64_t>(taken - groups, 0);
  out.reserve(out.size() + reader.Flows().size() * 256);  // a row is some 220 bytes
  for (const Flow& f : reader.Flows()) {
    std::string_view fields[5];
    std::string_view rest = f.key;
    for (size_t i = 0; i < 5; ++i) {
      const size_t sep = rest.find("--");
      fields[i] = rest.substr(0, sep);
      rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 2);
      if (sep == std::string_view::npos) break;
    }
    AppendField(out, f.key);
    for (const std::string_view& field : fields) {
      out.push_back(',');
      AppendField(out, field);
    }
    out.push_back(',');
    AppendField(out, f.label);
    out.push_back(',');
    AppendField(out, f.probability);
    out.push_back(',');
    AppendInt(out, f.packets);
    out.push_back(',');
    // The statistics file has every nanosecond of the duration where it holds this report.
    const bool exact = f.inStatistics && f.statisticsLength == f.packets;
    AppendSeconds(out, exact ? f.statisticsDurationNs : f.durationNs);
    out.push_back(',');
    AppendField(out, f.firstTime);
    out.push_back(',');
    AppendField(out, f.lastTime);
    out.push_back(',');
    const int64_t at = (byTime ? f.groupByTime : f.groupByRepeat) + offset;
    if (at < taken) AppendInt(out, counts[at]);
    out.push_back(',');
    AppendInt(out, f.verdicts);
    out.push_back('\n');
  }
}

std::optional<std::string> WriteFile(const std::string& path, std::string_view text) {
  if (path == "-") {
    if (!platform::WriteAll(1, text)) return ErrorText("write standard output", errno);
    return std::nullopt;
  }
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return ErrorText("write " + path, errno);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  bool ok = platform::WriteAll(fd, text);
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return ErrorText("write " + path, err);
  }
  return std::nullopt;
}

}  // namespace verdictReader
