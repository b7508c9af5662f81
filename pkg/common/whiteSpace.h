// The white-space characters of the parameter files and of the CSV quoting rule: tab, line
// feed, vertical tab, form feed, carriage return, space, and the Unicode spaces U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000, encoded as
// UTF-8. Bytes that do not form a valid UTF-8 sequence are never white space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace common {

struct WhiteSpaceMatch {
  size_t length = 0;     // bytes of the white-space character at the start, 0 if none
  bool partial = false;  // the bytes end inside what may still become one (more input needed)
};

// Looks at the character that starts s. Only the exact encodings of the listed characters
// match; since every one of them starts with a byte that never continues a UTF-8 sequence,
// this agrees with decoding the text character by character from its start.
inline WhiteSpaceMatch MatchWhiteSpace(std::string_view s) {
  if (s.empty()) return {};
  const auto b0 = static_cast<uint8_t>(s[0]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return {1, false};
  if (b0 != 0xC2 && b0 != 0xE1 && b0 != 0xE2 && b0 != 0xE3) return {};
  const size_t need = b0 == 0xC2 ? 2 : 3;
  const auto at = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  // Whether the bytes present so far (1 to need) are a prefix of a listed character.
  const auto prefixOk = [&](size_t n) {
    switch (b0) {
      case 0xC2:
        return n < 2 || at(1) == 0x85 || at(1) == 0xA0;
      case 0xE1:
        return (n < 2 || at(1) == 0x9A) && (n < 3 || at(2) == 0x80);
      case 0xE2:
        if (n < 2) return true;
        if (at(1) == 0x80) {
          if (n < 3) return true;
          const uint8_t b2 = at(2);
          return (b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
        }
        if (at(1) == 0x81) return n < 3 || at(2) == 0x9F;
        return false;
      default:  // 0xE3
        return (n < 2 || at(1) == 0x80) && (n < 3 || at(2) == 0x80);
    }
  };
  const size_t have = s.size() < need ? s.size() : need;
  if (!prefixOk(have)) return {};
  if (have < need) return {0, true};
  return {need, false};
}

// Whether the first character of s is white space.
inline bool StartsWithWhiteSpace(std::string_view s) { return MatchWhiteSpace(s).length != 0; }

}  // namespace common
