// Double-quoted text with backslash escapes, as the log and the option messages show values:
// \" and \\, the letter escapes \a \b \f \n \r \t \v, \xHH for other control bytes and for
// bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for code points that do not print.
// Printable non-ASCII characters are kept as they are.
//
// Header-only, so that every layer (logger, option parser) can use it without linking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace textform {

namespace quote_detail {

// Decodes one UTF-8 sequence at s[i]. Returns its length and sets cp, or returns 0 when the
// bytes there are not a valid (shortest-form, non-surrogate, at most U+10FFFF) sequence.
inline size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether a code point of U+0080 or above prints. The non-printing ones are the C1 controls,
// the blanks other than the ASCII space, the common format characters, private use and the
// non-characters; unassigned code points are taken as printable.
inline bool IsPrintableNonAscii(uint32_t cp) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x0080, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+nFFFE and U+nFFFF of every plane
  for (const Range& r : kHidden) {
    if (cp < r.lo) return true;
    if (cp <= r.hi) return false;
  }
  return true;
}

// Bytes that stand for themselves inside the quotes.
inline constexpr bool IsPlainAsciiByte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}
struct PlainTable {
  bool plain[256];
};
inline constexpr PlainTable kPlain = [] {
  PlainTable t{};
  for (int c = 0; c < 256; ++c) t.plain[c] = IsPlainAsciiByte(static_cast<unsigned char>(c));
  return t;
}();
inline bool IsPlainAscii(unsigned char c) { return kPlain.plain[c]; }

inline void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

}  // namespace quote_detail

// Appends s with the escapes described above, without the quotes around it. ASCII text quotes
// the same on its own as in front of other text: the quoted form of a concatenation that
// starts with it is the two quoted forms one after the other.
inline void AppendQuotedBody(std::string& out, std::string_view s) {
  using namespace quote_detail;
  size_t i = 0;
  // Most texts need no escape at all (the flow report's values): one check, one copy.
  while (i < s.size() && IsPlainAscii(static_cast<unsigned char>(s[i]))) ++i;
  out.append(s.data(), i);
  while (i < s.size()) {
    // A run of printable ASCII that needs no escape is copied in one go (the flow report's
    // lines are almost all of it).
    size_t plain = i;
    while (plain < s.size() && IsPlainAscii(static_cast<unsigned char>(s[plain]))) ++plain;
    if (plain != i) {
      out.append(s.data() + i, plain - i);
      i = plain;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = DecodeUtf8(s, i, cp);
    if (len == 0) {  // a byte that is not part of valid UTF-8
      out.append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      if (cp == '"' || cp == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x80) {
      switch (cp) {
        case '\a':
          out.append("\\a");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\v':
          out.append("\\v");
          break;
        default:
          out.append("\\x");
          AppendHex(out, cp, 2);
      }
    } else if (IsPrintableNonAscii(cp)) {
      out.append(s.substr(i, len));
    } else if (cp < 0x10000) {
      out.append("\\u");
      AppendHex(out, cp, 4);
    } else {
      out.append("\\U");
      AppendHex(out, cp, 8);
    }
    i += len;
  }
}

// Appends s in double quotes with the escapes described above.
inline void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendQuotedBody(out, s);
  out.push_back('"');
}

inline std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace textform
