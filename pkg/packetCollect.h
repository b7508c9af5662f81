// The capture front end (package main): options, opening the capture, the local address
// probe, starting the analyser and pumping packets to it.
#pragma once

namespace program {

// Runs the whole program for the process arguments; returns when the run has ended with
// status 0 (fatal failures and option errors end the process themselves, and so does a failed
// allocation on the calling thread: it installs the program's new handler).
void packetCollect(int argc, char** argv);

}  // namespace program
