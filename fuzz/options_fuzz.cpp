// libFuzzer target for the program's command line: the input is its arguments, separated by
// NUL bytes, parsed with the program's own option set. Checked on every input:
//  - an error is one of the parser's messages (an option's name in it as given), a value in
//    it in the log's quoting, which reads back as the value;
//  - parsed options written out again in one canonical form parse to the same values;
//  - every value given to the integer option is accepted, or refused as a syntax or range
//    error, exactly as a plain reading of the number syntax says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "fuzz/fuzzCheck.h"
#include "pkg/options.h"
#include "textform/quote.h"

namespace {

using fuzzcheck::Check;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// --- The log's quoting, read back.

PLAIN int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // the quoting writes lower-case digits only
}

PLAIN void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads a quoted text that starts at q[0]; sets used to its length. Raw bytes inside must
// be printable ASCII or (not checked here) non-ASCII; control bytes and DEL must be escaped.
PLAIN bool Unquote(std::string_view q, std::string& out, size_t& used) {
  if (q.empty() || q[0] != '"') return false;
  size_t i = 1;
  while (i < q.size()) {
    const char c = q[i];
    if (c == '"') {
      used = i + 1;
      return true;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= q.size()) return false;
    const char e = q[i + 1];
    i += 2;
    const char* letters = "abfnrtv";
    const char* codes = "\a\b\f\n\r\t\v";
    if (e == '"' || e == '\\') {
      out.push_back(e);
      continue;
    }
    bool letter = false;
    for (int k = 0; letters[k] != '\0'; ++k) {
      if (e == letters[k]) {
        out.push_back(codes[k]);
        letter = true;
      }
    }
    if (letter) continue;
    const int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > q.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      const int h = HexValue(q[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
      AppendUtf8(out, v);
    }
  }
  return false;
}

void CheckQuoting(std::string_view text) {
  const std::string q = textform::Quoted(text);
  std::string back;
  size_t used = 0;
  Check(Unquote(q, back, used), "quoted text reads back");
  Check(used == q.size(), "quoted text ends at its closing quote");
  Check(back == text, "quoted text reads back as the text");
}

// --- A plain reading of the integer syntax.

enum class Plain { Value, Syntax, Range };

PLAIN Plain PlainInt64(std::string_view t, int64_t& out) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return Plain::Syntax;
  unsigned base = 10;
  std::string_view digits = t;  // the digits and underscores after any prefix
  bool prefixIsDigit = false;   // an underscore may follow the prefix
  const char prefix = t.size() >= 3 && t[0] == '0' ? static_cast<char>(t[1] | 0x20) : '\0';
  if (prefix == 'x' || prefix == 'o' || prefix == 'b') {
    base = prefix == 'x' ? 16 : prefix == 'o' ? 8 : 2;
    digits = t.substr(2);
    prefixIsDigit = true;
  } else if (t[0] == '0') {
    base = 8;  // the leading zero is a digit of its own
  }
  unsigned __int128 n = 0;
  bool afterDigit = prefixIsDigit, lastUnderscore = false, overflow = false;
  for (char c : digits) {
    if (c == '_') {
      if (!afterDigit) return Plain::Syntax;
      afterDigit = false;
      lastUnderscore = true;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a') + 10;
    } else {
      return Plain::Syntax;
    }
    if (d >= base) return Plain::Syntax;
    afterDigit = true;
    lastUnderscore = false;
    n = n * base + d;
    if (n > UINT64_MAX) {
      overflow = true;
      n = UINT64_MAX;
      n += 1;  // stays above the range however many digits follow
    }
  }
  if (lastUnderscore) return Plain::Syntax;
  const unsigned __int128 limit = static_cast<unsigned __int128>(1) << 63;
  if (overflow || (!negative && n >= limit) || (negative && n > limit)) return Plain::Range;
  out = negative ? static_cast<int64_t>(0 - static_cast<uint64_t>(n)) : static_cast<int64_t>(n);
  return Plain::Value;
}

void CheckInteger(std::string_view text) {
  int64_t plain = 0, got = 0;
  const Plain want = PlainInt64(text, plain);
  const flags::NumError e = flags::ParseInt64(text, got);
  switch (want) {
    case Plain::Value:
      Check(e == flags::NumError::None && got == plain, "a valid integer has its value");
      break;
    case Plain::Range:
      Check(e == flags::NumError::Range, "a well-formed integer beyond 64 bits is out of range");
      break;
    case Plain::Syntax:
      // A magnitude that overflows before the bad character may be reported as out of range.
      Check(e != flags::NumError::None, "a malformed integer is refused");
      break;
  }
}

// --- The option set of the program.

struct Parsed {
  program::Options options;
  flags::FlagSet set;
  flags::ParseResult result;
  explicit Parsed(const std::vector<std::string>& args) {
    program::DefineOptions(set, options);
    result = flags::Parse(set, args);
  }
};

bool SameOptions(const program::Options& a, const program::Options& b) {
  return a.ifLiveCapture == b.ifLiveCapture && a.fname == b.fname &&
         a.maxNumPackets == b.maxNumPackets && a.ifLocalIPKnown == b.ifLocalIPKnown &&
         a.localIP == b.localIP;
}

// The value text of an error message about a value: the quoted text after the prefix.
void CheckValueMessage(std::string_view message, std::string_view prefix) {
  std::string value;
  size_t used = 0;
  Check(Unquote(message.substr(prefix.size()), value, used), "message quotes its value");
  const std::string_view tail = message.substr(prefix.size() + used);
  Check(StartsWith(tail, " for "), "message names the option after the value");
  CheckQuoting(value);
}

void CheckError(const std::string& message) {
  if (StartsWith(message, "invalid boolean value ")) {
    CheckValueMessage(message, "invalid boolean value ");
    Check(message.ends_with(": parse error"), "boolean error reason");
  } else if (StartsWith(message, "invalid value ")) {
    CheckValueMessage(message, "invalid value ");
    Check(message.ends_with(": parse error") || message.ends_with(": value out of range"),
          "value error reason");
  } else {
    Check(StartsWith(message, "bad flag syntax: -") ||
              StartsWith(message, "flag provided but not defined: -") ||
              StartsWith(message, "flag needs an argument: -"),
          "one of the parser's messages");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (size_t start = 0; start <= input.size() && args.size() < 16;) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  for (const std::string& a : args) {
    CheckQuoting(a);
    // Every value the integer option could be given, with or without its name.
    const size_t eq = a.find('=');
    CheckInteger(eq == std::string::npos ? std::string_view(a)
                                         : std::string_view(a).substr(eq + 1));
  }

  const Parsed first(args);
  const flags::ParseResult& r = first.result;
  if (r.outcome == flags::Outcome::Error) CheckError(r.error);
  if (r.outcome != flags::Outcome::Ok) return 0;

  Check(r.rest.size() <= args.size(), "the rest is part of the arguments");
  const size_t consumed = args.size() - r.rest.size();
  for (size_t k = 0; k < r.rest.size(); ++k) {
    Check(r.rest[k] == args[consumed + k], "the rest is the arguments' tail");
  }

  // Written out again: every option as -name=value, then "--" and the rest.
  const program::Options& o = first.options;
  std::vector<std::string> again = {
      std::string("-ifLiveCapture=") + (o.ifLiveCapture ? "true" : "false"),
      "--fname=" + o.fname,
      "-maxNumPackets=" + std::to_string(o.maxNumPackets),
      std::string("--ifLocalIPKnown=") + (o.ifLocalIPKnown ? "1" : "0"),
      "-localIP",
      o.localIP,
      "--",
  };
  again.insert(again.end(), r.rest.begin(), r.rest.end());
  const Parsed second(again);
  Check(second.result.outcome == flags::Outcome::Ok, "canonical options parse");
  Check(SameOptions(second.options, o), "canonical options give the same values");
  Check(second.result.rest == r.rest, "canonical options leave the same rest");
  return 0;
}
