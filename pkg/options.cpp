/*
 * Turns the process arguments into an Options value. DefineOptions ties each option's name,
 * default and help text to a member, and ParseOptions runs the parser over that set, then returns
 * the filled value or prints the usage and ends the process.
 */
#include "pkg/options.h"

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/constants/addresses.h"
#include "platform/writeAll.h"

namespace program {

void DefineOptions(flags::FlagSet& set, Options& o) {
  // In this order; the usage listing sorts them by name.
  flags::DefineBool(set, "ifLiveCapture", &o.ifLiveCapture, true, "a bool");
  flags::DefineString(set, "fname", &o.fname, "foo", "a string");
  flags::DefineInt(set, "maxNumPackets", &o.maxNumPackets, 42, "an int");
  flags::DefineBool(set, "ifLocalIPKnown", &o.ifLocalIPKnown, false, "a bool");
  flags::DefineString(set, "localIP", &o.localIP, constants::kDefaultLocalIP, "a string");
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  flags::FlagSet set;
  // The set is given the addresses of o's members, so o must stay in place until Parse is done.
  DefineOptions(set, o);
  std::vector<std::string> args;
  // A null entry becomes an empty argument, since a string cannot be built from a null pointer.
  for (int k = 1; k < argc; ++k) args.emplace_back(argv[k] != nullptr ? argv[k] : "");
  // The arguments after the options are ignored.
  const flags::ParseResult r = flags::Parse(set, args);
  if (r.outcome == flags::Outcome::Ok) return o;
  const std::string_view program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::string text;
  if (r.outcome == flags::Outcome::Error) {
    text = r.error;
    text.push_back('\n');
  }
  text += flags::Usage(set, program);
  (void)platform::WriteAll(STDERR_FILENO, text);  // nowhere left to report a failure
  std::exit(r.outcome == flags::Outcome::Help ? 0 : 2);
}

}  // namespace program
