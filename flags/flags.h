// A small command-line option parser.
//
// Syntax: an option is one or two dashes and its name; its value follows "=" or, for an
// option that is not boolean, may be the next argument. A boolean option alone means true and
// never takes the next argument. Parsing stops at the first argument that is not an option
// (a lone "-" is not one), or right after "--"; what follows is left to the caller.
// "-h" and "-help" (with one or two dashes) ask for the usage listing unless an option of that
// name is defined.
//
// Integers are signed 64-bit: an optional sign, then decimal digits, or a base prefix 0x/0X
// (hexadecimal), 0o/0O or a plain leading 0 (octal), 0b/0B (binary). Underscores may separate
// digits, or a base prefix from the first digit ("1_000", "0x_ff"), never lead, trail or
// double up.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Kind { Bool, Int, String };

// One defined option. Its value lives in the caller's variable that target points to; the
// definition stores the default there.
struct Flag {
  std::string name;
  Kind kind = Kind::Bool;
  std::string help;
  std::string defaultText;  // the default in its plain text form ("true", "42", "foo")
  bool* boolTarget = nullptr;
  int64_t* intTarget = nullptr;
  std::string* stringTarget = nullptr;
};

struct FlagSet {
  std::vector<Flag> flags;  // in the order of definition
};

void DefineBool(FlagSet& set, std::string name, bool* target, bool value, std::string help);
void DefineInt(FlagSet& set, std::string name, int64_t* target, int64_t value, std::string help);
void DefineString(FlagSet& set, std::string name, std::string* target, std::string value,
                  std::string help);

enum class Outcome { Ok, Help, Error };

struct ParseResult {
  Outcome outcome = Outcome::Ok;
  std::string error;              // Outcome::Error: the message, without a line feed
  std::vector<std::string> rest;  // the arguments after the point where parsing stopped
};

// Parses args (the arguments after the program name) into the options' variables.
ParseResult Parse(const FlagSet& set, const std::vector<std::string>& args);

// The usage listing: "Usage of <program>:" and two lines per option, sorted by name.
std::string Usage(const FlagSet& set, std::string_view program);

// The value parsers behind the options.
enum class NumError { None, Syntax, Range };
NumError ParseInt64(std::string_view text, int64_t& out);
bool ParseBool(std::string_view text, bool& out);

}  // namespace flags
