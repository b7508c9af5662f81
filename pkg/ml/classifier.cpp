#include "pkg/ml/classifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "pkg/common/osError.h"
#include "pkg/common/whiteSpace.h"
#include "pkg/ml/internal.h"
#include "pkg/slots/slots.h"
#include "textform/digitGroups.h"
#include "textform/textform.h"
#include "timepoint/timepoint.h"

namespace ml {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view s, std::string_view lowerWord) {
  if (s.size() != lowerWord.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lowerWord[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (Lower(c) >= 'a' && Lower(c) <= 'f'); }

// The words inf, infinity (optional sign) and nan (no sign), in any letter case.
std::optional<float> Special(std::string_view w) {
  std::string_view body = w;
  float sign = 1.0f;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    if (body[0] == '-') sign = -1.0f;
    body.remove_prefix(1);
    if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
      return sign * std::numeric_limits<float>::infinity();
    }
    return std::nullopt;
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return std::numeric_limits<float>::infinity();
  }
  if (EqualsIgnoreCase(body, "nan")) return std::numeric_limits<float>::quiet_NaN();
  return std::nullopt;
}

// The syntax of a number word (after the sign), copied without underscores into clean
// (the 0x prefix left out) with the facts needed after a range error.
struct Scanned {
  bool hex = false;
  // Position of the most significant non-zero digit relative to the point, in digits of
  // the mantissa's base (0 for the first digit before the point, -1 for the first after),
  // or nothing for a zero mantissa.
  std::optional<int64_t> leadPosition;
  int64_t exponent = 0;  // clamped, decimal (e) or binary (p)
};

bool Scan(std::string_view body, std::string& clean, Scanned& sc) {
  size_t i = 0;
  if (body.size() > 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    sc.hex = true;
    i = 2;
  }
  const auto isMantDigit = [&](char c) { return sc.hex ? IsHexDigit(c) : IsDigit(c); };
  bool underscores = false;
  bool sawDot = false;
  bool sawDigits = false;
  int64_t intDigits = 0;    // digits before the point
  int64_t fracLeading = 0;  // zeros after the point before the first non-zero digit
  int64_t firstNonZeroInt = -1;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawDot) return false;
      sawDot = true;
      clean.push_back(c);
      continue;
    }
    if (!isMantDigit(c)) break;
    sawDigits = true;
    clean.push_back(c);
    if (!sawDot) {
      if (c != '0' && firstNonZeroInt < 0) firstNonZeroInt = intDigits;
      ++intDigits;
    } else if (firstNonZeroInt < 0 && !sc.leadPosition) {
      if (c == '0') {
        ++fracLeading;
      } else {
        sc.leadPosition = -(fracLeading + 1);
      }
    }
  }
  if (!sawDigits) return false;
  if (firstNonZeroInt >= 0) sc.leadPosition = intDigits - 1 - firstNonZeroInt;

  const char expChar = sc.hex ? 'p' : 'e';
  if (i < body.size() && Lower(body[i]) == expChar) {
    clean.push_back(expChar);
    ++i;
    bool negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      negative = body[i] == '-';
      clean.push_back(body[i]);
      ++i;
    }
    if (i >= body.size() || !IsDigit(body[i])) return false;
    int64_t e = 0;
    for (; i < body.size() && (IsDigit(body[i]) || body[i] == '_'); ++i) {
      if (body[i] == '_') {
        underscores = true;
        continue;
      }
      clean.push_back(body[i]);
      if (e < 1'000'000'000) e = e * 10 + (body[i] - '0');
    }
    sc.exponent = negative ? -e : e;
  } else if (sc.hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  if (i != body.size()) return false;
  // Underscores between two digits, or between the 0x prefix and a digit.
  return !underscores || textform::UnderscoresBetweenDigits(body, sc.hex ? 2 : 0, sc.hex);
}

// After a range error: whether the number is large (overflow) rather than tiny.
bool IsOverflow(const Scanned& sc) {
  if (!sc.leadPosition) return false;
  const int64_t scale = sc.hex ? 4 : 1;  // a hexadecimal digit is four binary places
  return *sc.leadPosition * scale + sc.exponent >= 0;
}

// Appends the number of a word that converts (ParseParameterWord); a word that does not is
// left out.
void AppendWordNumber(std::vector<double>& out, std::string_view word) {
  if (auto v = ParseParameterWord(word)) out.push_back(static_cast<double>(*v));
}

// Bytes read from the file at a time.
constexpr size_t kChunkBytes = 16384;

}  // namespace

std::optional<float> ParseParameterWord(std::string_view word) {
  if (word.empty()) return std::nullopt;
  if (auto s = Special(word)) return s;

  std::string_view body = word;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::string clean;
  clean.reserve(body.size() + 1);
  if (negative) clean.push_back('-');
  Scanned sc;
  if (!Scan(body, clean, sc)) return std::nullopt;

  float value = 0;
  const auto fmt = sc.hex ? std::chars_format::hex : std::chars_format::general;
  const char* first = clean.data();
  const char* last = clean.data() + clean.size();
  const auto [ptr, ec] = std::from_chars(first, last, value, fmt);
  if (ec == std::errc::result_out_of_range) {
    if (IsOverflow(sc)) return std::nullopt;
    return negative ? -0.0f : 0.0f;  // below half the smallest subnormal
  }
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

void ReadParameterWords(int fd, std::vector<double>& out, size_t limit) {
  if (out.size() >= limit) return;
  char buf[kChunkBytes];
  size_t carry = 0;  // bytes at the start of buf kept from the previous read
  std::string word;
  for (;;) {
    ssize_t n;
    do {
      n = ::read(fd, buf + carry, sizeof(buf) - carry);
    } while (n < 0 && errno == EINTR);
    // A read error ends the file like its end does: the word read so far still counts.
    const bool atEnd = n <= 0;
    const size_t len = carry + (n > 0 ? static_cast<size_t>(n) : 0);
    size_t i = 0;
    while (i < len) {
      const common::WhiteSpaceMatch ws =
          common::MatchWhiteSpace(std::string_view(buf + i, len - i));
      if (ws.partial && !atEnd) break;  // decide once the next bytes are there
      if (ws.length != 0) {
        if (!word.empty()) {
          if (word.size() + ws.length > kMaxWordBytes) return;
          AppendWordNumber(out, word);
          if (out.size() >= limit) return;
          word.clear();
        }
        i += ws.length;
        continue;
      }
      word.push_back(buf[i]);
      ++i;
      // Already too long for any ending, and for the end of the file too.
      if (word.size() >= kMaxWordBytes) return;
    }
    if (atEnd) {
      if (!word.empty()) AppendWordNumber(out, word);
      return;
    }
    carry = len - i;
    for (size_t k = 0; k < carry; ++k) buf[k] = buf[i + k];
  }
}

std::vector<double> ReadParameterFile(const char* path, size_t limit) {
  std::vector<double> out;
  int fd;
  do {
    // Without blocking: opening a FIFO waits for a writer otherwise.
    fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    logger::Info(common::OpErrorText("open", path, errno));
    return out;
  }
  // Only a regular file has an end to read to: a directory, a FIFO or a device (one that
  // never ends, such as /dev/urandom) reads as an empty file.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) ReadParameterWords(fd, out, limit);
  ::close(fd);  // errors from closing a file that was only read do not matter
  return out;
}

Model ModelParameters() {
  Model m;
  m.wt = ReadParameterFile(kWeightsPath, slots::kNumFeatures);
  const std::vector<double> intercepts = ReadParameterFile(kInterceptPath, 1);
  m.meanScale = ReadParameterFile(kMeanPath, slots::kNumFeatures);
  m.stdScale = ReadParameterFile(kStdPath, slots::kNumFeatures);
  m.interceptCount = intercepts.size();
  m.intercept = intercepts.empty() ? 0.0 : intercepts.front();
  return m;
}

std::optional<std::string> IncompleteModelText(const Model& m) {
  struct Need {
    const char* path;
    size_t have;
    size_t need;
  };
  const Need needs[] = {
      {kWeightsPath, m.wt.size(), slots::kNumFeatures},
      {kInterceptPath, m.interceptCount, 1},
      {kMeanPath, m.meanScale.size(), slots::kNumFeatures},
      {kStdPath, m.stdScale.size(), slots::kNumFeatures},
  };
  std::string text;
  for (const Need& n : needs) {
    if (n.have >= n.need) continue;
    text.append(text.empty() ? "incomplete model: " : "; ");
    text.append(n.path).append(" holds ").append(std::to_string(n.have));
    text.append(n.have == 1 ? " number, " : " numbers, ").append(std::to_string(n.need));
    text.append(" needed");
  }
  if (text.empty()) return std::nullopt;
  return text;
}

Features StdScaler(const Features& x, std::span<const double> mu, std::span<const double> sd) {
  Features out;
  for (size_t k = 0; k < x.size(); ++k) {
    const double m = k < mu.size() ? mu[k] : kNaN;
    const double s = k < sd.size() ? sd[k] : kNaN;
    const double diff = x[k] - m;
    out[k] = diff / s;
  }
  return out;
}

double NetInput(std::span<const double> w, double intercept, std::span<const double> x) {
  double z = 0;
  for (size_t k = 0; k < x.size(); ++k) {
    const double wk = k < w.size() ? w[k] : kNaN;
    const double term = wk * x[k];
    z = z + term;
  }
  return z + intercept;
}

double Sigmoid(double z) { return 1.0 / (1.0 + std::exp(-z)); }

int BinaryClassifier(double z) { return z >= 0.5 ? 1 : 0; }

std::string_view GetCategory(int num) { return num == 1 ? "Malicious" : "Benign"; }

Verdict Classify(const Model& m, const Features& x) {
  const Features scaled = StdScaler(x, m.meanScale, m.stdScale);
  const double z = NetInput(m.wt, m.intercept, scaled);
  const double p = Sigmoid(z);
  return {p, GetCategory(BinaryClassifier(p))};
}

ReportRow ReportRowOf(const common::FlowRecord& r, std::span<const std::string_view, 5> texts) {
  ReportRow row;
  for (int slot = 0; slot < ReportRow::kFirstValueSlot; ++slot) row.texts[slot] = texts[slot];
  const common::Statistics stats = common::StatisticsOf(r);
  for (int slot = ReportRow::kFirstValueSlot; slot < slots::kNumLabels; ++slot) {
    row.values[slot - ReportRow::kFirstValueSlot] = common::ValueOf(r, stats, slot);
  }
  return row;
}

Features FeatureVectorOf(const ReportRow& row) {
  Features x;
  size_t k = 0;
  for (const int slot : slots::kStatisticSlots) {
    x[k++] = slots::kKinds[slot] == slots::Kind::Real ? row.Real(slot)
                                                      : static_cast<double>(row.Integer(slot));
  }
  // Rates per nanosecond, unguarded: a zero duration gives +Inf, or NaN for a zero count.
  const double duration = x[0];
  for (const int slot : slots::kRateSlots)
    x[k++] = static_cast<double>(row.Integer(slot)) / duration;
  return x;
}

namespace {

// The flow's rate per whole millisecond of its duration for an integer slot, unguarded
// (a duration under 1 ms gives +Inf, or NaN for a count of 0).
double RatePerMs(const ReportRow& row, int slot) {
  const int64_t ms = row.Integer(slots::Key("flowDuration")) / 1'000'000;
  return static_cast<double>(row.Integer(slot)) / static_cast<double>(ms);
}

// The labelled slots are the row's: texts first, then values of no other kind than these.
constexpr bool LabelsFitTheRow() {
  for (int slot = 0; slot < slots::kNumLabels; ++slot) {
    const slots::Kind k = slots::kKinds[slot];
    if ((slot < ReportRow::kFirstValueSlot) != (k == slots::Kind::Text)) return false;
    if (k != slots::Kind::Text && k != slots::Kind::Integer && k != slots::Kind::Real &&
        k != slots::Kind::Duration && k != slots::Kind::Timestamp) {
      return false;
    }
  }
  return true;
}
static_assert(LabelsFitTheRow());

// The report's constant message starts, each quoted once for the log.
struct ReportStarts {
  std::vector<logger::MessageStart> labels;  // "<label>: ", in slot order
  std::vector<logger::MessageStart> rates;   // the rate lines' labels, in kRateSlots' order
  logger::MessageStart blank{" "};
};

}  // namespace

void LogFlowReport(logger::Batch& batch, std::string_view key, const ReportRow& row,
                   const Verdict& v) {
  static const ReportStarts* const kStarts = [] {
    auto* s = new ReportStarts();
    for (std::string_view label : slots::kLabels) {
      s->labels.emplace_back(std::string(label) + ": ");
    }
    for (const int slot : slots::kRateSlots) s->rates.emplace_back(slots::kTable[slot].rateLabel);
    return s;
  }();
  // The report's lines are made within microseconds of each other: one clock read for all.
  const logger::TimeHold hold;
  // Each message is assembled once, in the batch, from its parts: a text next to another
  // operand gets no blank, so "<key>: <yPred> <p>" and "<label>: <value>" come out whole.
  batch.Info(key, ": ", v.yPred, " ", v.p);
  batch.Info(kStarts->blank);
  for (int slot = 0; slot < slots::kNumLabels; ++slot) {
    const logger::MessageStart& label = kStarts->labels[slot];
    switch (slots::kKinds[slot]) {
      case slots::Kind::Text:
        batch.Info(label, row.texts[slot]);
        break;
      case slots::Kind::Real:
        batch.InfoNumber(label, row.Real(slot));
        break;
      case slots::Kind::Duration:
        batch.InfoNumber(label, timepoint::Duration{row.Integer(slot)});
        break;
      case slots::Kind::Timestamp:
        batch.Info(label, timepoint::Timestamp{row.Integer(slot)});
        break;
      default:  // Integer: the labelled slots hold no other kind
        batch.InfoNumber(label, row.Integer(slot));
        break;
    }
  }
  for (size_t k = 0; k < slots::kRateSlots.size(); ++k) {
    batch.InfoNumber(kStarts->rates[k], RatePerMs(row, slots::kRateSlots[k]));
  }
  batch.Info(kStarts->blank);
  batch.Info(kStarts->blank);
}

}  // namespace ml
