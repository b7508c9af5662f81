#include "pkg/options.h"

#include "pkg/constants/addresses.h"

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
  DefineOptions(set, o);
  flags::ParseOrExit(set, argc, argv);  // the arguments after the options are ignored
  return o;
}

}  // namespace program
