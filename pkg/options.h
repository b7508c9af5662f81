// The command-line options of the program.
#pragma once

#include <cstdint>
#include <string>

#include "flags/flags.h"

namespace program {

// The options' values. ParseOptions gives each its default first: the defaults stand once,
// beside the names and help texts, in its table of options.
struct Options {
  bool ifLiveCapture{};
  std::string fname;
  int64_t maxNumPackets{};
  bool ifLocalIPKnown{};
  std::string localIP;
};

// Defines the program's options in set, their variables being the members of o (which get
// their defaults).
void DefineOptions(flags::FlagSet& set, Options& o);

// Parses the process arguments after the program name. A help request writes the usage
// listing to standard error and ends the process with status 0; an option error writes its
// message and the usage listing and ends the process with status 2.
Options ParseOptions(int argc, char** argv);

}  // namespace program
