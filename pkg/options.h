// The command-line options of the program.
#pragma once

#include <cstdint>
#include <string>

#include "flags/flags.h"

namespace mainpkg {

struct Options {
  bool ifLiveCapture = true;
  std::string fname = "foo";
  int64_t maxNumPackets = 42;
  bool ifLocalIPKnown = false;
  std::string localIP;  // the option's value (its default: constants::kDefaultLocalIP)
};

// Defines the program's options in set, their variables being the members of o (which get
// their defaults).
void DefineOptions(flags::FlagSet& set, Options& o);

// Parses the process arguments after the program name. A help request writes the usage
// listing to standard error and ends the process with status 0; an option error writes its
// message and the usage listing and ends the process with status 2.
Options ParseOptions(int argc, char** argv);

}  // namespace mainpkg
