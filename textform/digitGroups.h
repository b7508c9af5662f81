// The rule for underscores that group the digits of a number, shared by the parsers of
// option values and of model parameters.
#pragma once

#include <cstddef>
#include <string_view>

namespace textform {

// Whether every underscore of a number's text (without its sign) stands between two
// digits, or between its base prefix and a digit: the first prefixLength characters are the
// prefix ("0x", "0b", "0o", or none), and hex lets a to f (either case) count as digits.
inline bool UnderscoresBetweenDigits(std::string_view s, size_t prefixLength, bool hex) {
  enum { Start, Digit, Underscore, Other } saw = prefixLength > 0 ? Digit : Start;
  for (size_t i = prefixLength; i < s.size(); ++i) {
    const char c = s[i];
    const char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = Digit;
    } else if (c == '_') {
      if (saw != Digit) return false;
      saw = Underscore;
    } else {
      if (saw == Underscore) return false;
      saw = Other;
    }
  }
  return saw != Underscore;
}

}  // namespace textform
