/*
 * Registers typed options in a FlagSet and turns an argument list into values written straight
 * into the callers' variables. Each Define function stores the default in the target at once and
 * records its text for the listing, so a variable is usable even if its option never appears.
 * Parse walks the arguments by index, looks names up with Find and converts text through ParseBool
 * or ParseInt64, the latter resting on ParseMagnitude for the digits. Targets are plain pointers
 * that the set doesn't own, so the variables must outlive the calls to Parse. Usage reads the
 * stored definitions, not the current values.
 */
#include "flags/flags.h"

#include <algorithm>
#include <limits>

#include "textform/digitGroups.h"
#include "textform/quote.h"

namespace flags {

namespace {

// Setting bit 0x20 turns an ASCII capital into its small letter. Other characters may change too,
// but none of them lands in a to z, so the letter tests below hold.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits, or between a base prefix and a digit (text without sign).
bool UnderscoresOk(std::string_view s) {
  // The size test comes first because s[1] is read next. "0x_ff" passes on a prefix of 2 and the
  // hexadecimal mark, "1_000" a prefix of 0 and no mark.
  const bool prefixed = s.size() >= 2 && s[0] == '0' &&
                        (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x');
  return textform::UnderscoresBetweenDigits(s, prefixed ? 2 : 0, prefixed && Lower(s[1]) == 'x');
}

// An unsigned magnitude with the base taken from its prefix. Digits are taken from the left,
// so a magnitude that overflows is reported as out of range even when a bad character
// follows later.
NumError ParseMagnitude(std::string_view s, uint64_t& out) {
  // Reached for a lone sign too, since ParseInt64 has already removed it. On an error out keeps
  // its old value.
  if (s.empty()) return NumError::Syntax;
  const std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // Three characters are required, so a bare "0x" falls to the octal case, where 'x' counts as
    // 33 and is refused as a digit. A plain "0" also ends there: nothing is left to loop over and
    // the result is 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, whose
  // tenfold is just above the 64-bit maximum.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    uint64_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a') + 10;
    } else {
      return NumError::Syntax;
    }
    // Letters count from 10 in all bases, so this one test refuses both the 8 in "08" and the 'g'
    // in "0xg".
    if (d >= base) return NumError::Syntax;
    if (n >= cutoff) return NumError::Range;
    n *= base;
    const uint64_t n1 = n + d;
    // The product fits but the sum may still wrap: 18446744073709551610 plus 5 is the maximum,
    // plus 6 gives 0, which is less than n.
    if (n1 < n) return NumError::Range;
    n = n1;
  }
  // Checked on the whole text, as the prefix decides where an underscore may stand. Coming after
  // the loop, it lets an overflow win over a misplaced underscore.
  if (underscores && !UnderscoresOk(whole)) return NumError::Syntax;
  out = n;
  return NumError::None;
}

// The first definition wins when a name was defined twice. The pointer leads into set.flags and is
// good until that vector changes.
const Flag* Find(const FlagSet& set, std::string_view name) {
  for (const Flag& f : set.flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const char* TypeWord(Kind kind) {
  switch (kind) {
    case Kind::Int:
      return "int";
    case Kind::String:
      return "string";
    case Kind::Bool:
      break;
  }
  return "";
}

// Compares the stored text, so it relies on the spellings the Define functions write, such as "0"
// from std::to_string.
bool IsZeroDefault(const Flag& f) {
  switch (f.kind) {
    case Kind::Bool:
      return f.defaultText == "false";
    case Kind::Int:
      return f.defaultText == "0";
    case Kind::String:
      return f.defaultText.empty();
  }
  return false;
}

// Leaves all three targets null; the caller must set the one that matches kind, because Parse
// picks the pointer to write through by kind alone.
Flag MakeFlag(std::string name, Kind kind, std::string help, std::string defaultText) {
  Flag f;
  f.name = std::move(name);
  f.kind = kind;
  f.help = std::move(help);
  f.defaultText = std::move(defaultText);
  return f;
}

}  // namespace

void DefineBool(FlagSet& set, std::string name, bool* target, bool value, std::string help) {
  *target = value;
  Flag f = MakeFlag(std::move(name), Kind::Bool, std::move(help), value ? "true" : "false");
  f.boolTarget = target;
  set.flags.push_back(std::move(f));
}

void DefineInt(FlagSet& set, std::string name, int64_t* target, int64_t value, std::string help) {
  *target = value;
  Flag f = MakeFlag(std::move(name), Kind::Int, std::move(help), std::to_string(value));
  f.intTarget = target;
  set.flags.push_back(std::move(f));
}

void DefineString(FlagSet& set, std::string name, std::string* target, std::string value,
                  std::string help) {
  *target = value;
  // value is moved from here, so the copy into the target has to come first.
  Flag f = MakeFlag(std::move(name), Kind::String, std::move(help), std::move(value));
  f.stringTarget = target;
  set.flags.push_back(std::move(f));
}

NumError ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return NumError::Syntax;
  bool neg = false;
  if (text[0] == '+') {
    text.remove_prefix(1);
  } else if (text[0] == '-') {
    neg = true;
    text.remove_prefix(1);
  }
  uint64_t u = 0;
  const NumError e = ParseMagnitude(text, u);
  if (e != NumError::None) return e;
  // The negative side reaches one further: 9223372036854775808 is out of range without a minus
  // sign and the lowest value with one.
  const uint64_t limit = uint64_t{1} << 63;
  if (!neg && u >= limit) return NumError::Range;
  if (neg && u > limit) return NumError::Range;
  // Negating while still unsigned avoids overflow at the lowest value, since 2^63 has no positive
  // int64_t form; 0 - 5 wraps to 2^64 - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return NumError::None;
}

bool ParseBool(std::string_view text, bool& out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), text) != std::end(kTrue)) {
    out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), text) != std::end(kFalse)) {
    out = false;
    return true;
  }
  return false;
}

ParseResult Parse(const FlagSet& set, const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  // Returns a copy of r with rest still empty. Options handled before the failure keep their new
  // values.
  auto fail = [&](std::string message) {
    r.outcome = Outcome::Error;
    r.error = std::move(message);
    return r;
  };
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // not an option: parsing ends here
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(arg));
    }
    // Stepping past the option now makes args[i] the candidate for its value further down.
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Splits at the first '=', so "-o=a=b" gives the value "a=b". "-o=" counts as having a value,
    // an empty one.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = Find(set, name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = Outcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (f->kind == Kind::Bool) {
      // Stays true for a bare option. With "-v false" v becomes true, and "false" then ends the
      // parsing and lands in rest.
      bool b = true;
      if (hasValue && !ParseBool(value, b)) {
        return fail("invalid boolean value " + textform::Quoted(value) + " for -" +
                    std::string(name) + ": parse error");
      }
      *f->boolTarget = b;
      continue;
    }
    // Takes the next argument whatever it looks like, so "-n -5" works and "-s --" stores "--".
    if (!hasValue && i < args.size()) {
      value = args[i];
      ++i;
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + std::string(name));
    if (f->kind == Kind::String) {
      *f->stringTarget = std::string(value);
      continue;
    }
    int64_t n = 0;
    const NumError e = ParseInt64(value, n);
    if (e != NumError::None) {
      return fail("invalid value " + textform::Quoted(value) + " for flag -" + std::string(name) +
                  ": " + (e == NumError::Range ? "value out of range" : "parse error"));
    }
    *f->intTarget = n;
  }
  // i is the first argument not consumed, already past a "--": for "-v", "--", "a" with a boolean
  // v it is 2 and rest holds "a".
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Usage(const FlagSet& set, std::string_view program) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : set.flags) sorted.push_back(&f);
  // Sorts pointers, leaving the set in its order of definition.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  for (const Flag* f : sorted) {
    out.append("  -");
    out.append(f->name);
    if (f->kind != Kind::Bool) {
      out.push_back(' ');
      out.append(TypeWord(f->kind));
    }
    out.append("\n    \t");
    for (char c : f->help) {  // a help text of several lines keeps the indentation
      out.push_back(c);
      if (c == '\n') out.append("    \t");
    }
    // Zero defaults go unmentioned; an integer default of 5 ends the help text with " (default
    // 5)".
    if (!IsZeroDefault(*f)) {
      out.append(" (default ");
      if (f->kind == Kind::String) {
        textform::AppendQuoted(out, f->defaultText);
      } else {
        out.append(f->defaultText);
      }
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace flags
