// The system's description of an error number, in the forms the program prints it.
#pragma once

#include <string>

namespace platform {

// How the first letter of the description is written.
enum class FirstLetter {
  AsWritten,           // "No such file or directory"
  Lower,               // "no such file or directory"; "rFS specific error"
  LowerUnlessAcronym,  // "no such file or directory"; "RFS specific error"
};

// The description of errnum ("errno 4000" for a number the system does not know).
// Thread-safe and never translated.
std::string ErrnoText(int errnum, FirstLetter first);

}  // namespace platform
