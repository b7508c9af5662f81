// libFuzzer target for the reader of the model's parameter files. The input is the text of
// a file, with one shorthand so that long words and runs that cross the reader's chunks are
// in reach: the byte 0xFF followed by two bytes n (big-endian) and a byte c stands for n
// copies of c. The text is read from a file like a parameter file is, and the numbers must
// be those of a plain reading: the text split at the white-space characters, each word
// converted by the number syntax (checked here on its own, the value from strtof), the
// reading ended by the first word too long.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzCheck.h"
#include "pkg/ml/classifier.h"
#include "pkg/ml/internal.h"

namespace {

// The plain reading is no part of what is fuzzed: no coverage feedback, no cost of tracing it.
using fuzzcheck::Check;

// Room for the longest word and for several of the reader's chunks.
constexpr size_t kMaxText = size_t{1} << 17;

std::string Expand(const uint8_t* data, size_t size) {
  std::string text;
  for (size_t i = 0; i < size && text.size() < kMaxText; ++i) {
    if (data[i] == 0xFF && i + 3 < size) {
      const size_t n = size_t{data[i + 1]} << 8 | data[i + 2];
      text.append(std::min(n, kMaxText - text.size()), static_cast<char>(data[i + 3]));
      i += 3;
    } else {
      text.push_back(static_cast<char>(data[i]));
    }
  }
  return text;
}

// The white-space characters that separate the words: tab, line feed, vertical tab, form
// feed, carriage return, space, and these in UTF-8.
constexpr std::string_view kWideSpace[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

PLAIN size_t WhiteSpaceAt(std::string_view text, size_t i) {
  const auto b = static_cast<uint8_t>(text[i]);
  if (b <= ' ') return (b >= '\t' && b <= '\r') || b == ' ' ? 1 : 0;
  if (b != 0xC2 && b != 0xE1 && b != 0xE2 && b != 0xE3) return 0;
  for (std::string_view ws : kWideSpace) {
    if (text.size() - i < ws.size()) continue;
    size_t k = 0;
    while (k < ws.size() && text[i + k] == ws[k]) ++k;
    if (k == ws.size()) return k;
  }
  return 0;
}

PLAIN std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

PLAIN bool IsDigitOf(char c, bool hex) {
  if (c >= '0' && c <= '9') return true;
  const char l = static_cast<char>(c | 0x20);
  return hex && l >= 'a' && l <= 'f';
}

// The number syntax read plainly: [sign] mantissa [exponent], the mantissa digits with at
// most one point, a 0x mantissa needing its p exponent; an underscore only between two
// digits (the 0x prefix counting as one). The value is the one strtof gives.
PLAIN std::optional<float> PlainWord(std::string_view w) {
  const std::string lower = Lower(w);
  for (const char* inf : {"inf", "infinity", "+inf", "+infinity"}) {
    if (lower == inf) return INFINITY;
  }
  if (lower == "-inf" || lower == "-infinity") return -INFINITY;
  if (lower == "nan") return NAN;

  std::string clean;
  size_t i = 0;
  if (i < w.size() && (w[i] == '+' || w[i] == '-')) clean.push_back(w[i++]);
  const bool hex = w.size() - i > 2 && w[i] == '0' && (w[i + 1] | 0x20) == 'x';
  if (hex) {
    clean.append("0x");
    i += 2;
  }
  const size_t bodyStart = i;
  bool point = false, digits = false;
  for (; i < w.size(); ++i) {
    const char c = w[i];
    if (c == '_') {
      const bool before = i > bodyStart ? IsDigitOf(w[i - 1], hex) : hex;
      if (!before || i + 1 >= w.size() || !IsDigitOf(w[i + 1], hex)) return std::nullopt;
      continue;
    }
    if (c == '.') {
      if (point) return std::nullopt;
      point = true;
    } else if (IsDigitOf(c, hex)) {
      digits = true;
    } else {
      break;
    }
    clean.push_back(c);
  }
  if (!digits) return std::nullopt;
  if (i < w.size() && (w[i] | 0x20) == (hex ? 'p' : 'e')) {
    clean.push_back(w[i++]);
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) clean.push_back(w[i++]);
    if (i >= w.size() || !IsDigitOf(w[i], false)) return std::nullopt;
    for (; i < w.size(); ++i) {
      if (w[i] == '_') {
        if (!IsDigitOf(w[i - 1], false) || i + 1 >= w.size() || !IsDigitOf(w[i + 1], false)) {
          return std::nullopt;
        }
        continue;
      }
      if (!IsDigitOf(w[i], false)) return std::nullopt;
      clean.push_back(w[i]);
    }
  } else if (hex) {
    return std::nullopt;
  }
  if (i != w.size()) return std::nullopt;

  errno = 0;
  char* end = nullptr;
  const float v = std::strtof(clean.c_str(), &end);
  Check(end == clean.c_str() + clean.size(), "strtof takes the whole of a well-formed word");
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

PLAIN std::vector<double> PlainRead(std::string_view text) {
  std::vector<double> out;
  std::string word;
  auto take = [&] {
    if (auto v = PlainWord(word)) out.push_back(*v);
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (const size_t ws = WhiteSpaceAt(text, i)) {
      if (!word.empty()) {
        if (word.size() + ws > ml::kMaxWordBytes) return out;
        take();
      }
      i += ws;
    } else {
      word.push_back(text[i++]);
    }
  }
  // The end of the file counts as one byte of white space.
  if (!word.empty() && word.size() + 1 <= ml::kMaxWordBytes) take();
  return out;
}

bool SameNumber(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

int file = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::setlocale(LC_ALL, "C");
  file = memfd_create("parameters", MFD_CLOEXEC);
  if (file < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = Expand(data, size);
  Check(ftruncate(file, 0) == 0, "the file is emptied");
  Check(pwrite(file, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()),
        "the text is written");
  Check(lseek(file, 0, SEEK_SET) == 0, "the file is read from its start");

  std::vector<double> got;
  ml::ReadParameterWords(file, got);
  const std::vector<double> want = PlainRead(text);
  Check(got.size() == want.size(), "as many numbers as the plain reading");
  for (size_t k = 0; k < got.size(); ++k) {
    Check(SameNumber(got[k], want[k]), "the numbers of the plain reading");
  }
  return 0;
}
