// Running out of memory, in one place. The rule of the program:
//
//   - A failed allocation throws std::bad_alloc (the flow table throws it too when its index
//     is full), on every thread but the front end's, and unwinds to the entry of its thread:
//     the analyser's run (EndAfter with how far it got) and the reporter's (EndAfter with the
//     counts of its checkpoint). Nothing below them catches it.
//   - On the front end's thread the new handler ends the run at once with the line of the
//     stage it is in (Stage): nothing unwinds past the running threads.
//   - A thread that cannot be made for want of address space ends the run as running out of
//     memory does (ThreadFailed), not with the platform's "Resource temporarily unavailable".
//   - What no thread caught ends with "out of memory" (the terminate handler), not an abort.
//
// Every line is a fatal line (status 1). A megabyte is held back (Reserve) and given back
// before the line is written, so that writing it does not fail for want of memory too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace outOfMemory {

inline constexpr char kAtStartUp[] = "out of memory at start-up";
inline constexpr char kAtTheEnd[] = "out of memory at the end of the run";
inline constexpr char kUncaught[] = "out of memory";

// Installs the new handler and the terminate handler (once, on the front end's thread, before
// any other thread).
void InstallHandlers();
// The line of the front end's current stage: from now on a failed allocation on this thread
// ends the run with it.
void Stage(const char* line);

// Holds back the memory for the fatal line (once; later calls do nothing).
void Reserve();
// Ends the run with line.
[[noreturn]] void End(std::string_view line);
// Ends the run with "out of memory after <flows> flows (<packets> packets)".
[[noreturn]] void EndAfter(size_t flows, int64_t packets);

// A thread could not be made (what: the platform's text, e.g. "reader thread: Resource
// temporarily unavailable"). Ends the run with the stage's line when the address space has
// no room for another thread's stack, else with what.
[[noreturn]] void ThreadFailed(std::string_view what);
// Whether a thread stack of the default size fits into the address space now.
bool RoomForAThread();

}  // namespace outOfMemory
