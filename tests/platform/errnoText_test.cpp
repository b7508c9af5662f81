// The error texts in the three forms the log prints them.
#include "platform/errnoText.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using platform::ErrnoText;
using platform::FirstLetter;

TEST(ErrnoText, FirstLetterAsEachCallerPrintsIt) {
  const struct {
    int errnum;
    const char* asWritten;
    const char* lower;
    const char* lowerUnlessAcronym;
  } cases[] = {
      {ENOENT, "No such file or directory", "no such file or directory",
       "no such file or directory"},
      {ENETUNREACH, "Network is unreachable", "network is unreachable", "network is unreachable"},
      // The one text of the platform that starts with an acronym.
      {EDOTDOT, "RFS specific error", "rFS specific error", "RFS specific error"},
      // The one that starts with no letter.
      {ELIBSCN, ".lib section in a.out corrupted", ".lib section in a.out corrupted",
       ".lib section in a.out corrupted"},
      {4000, "errno 4000", "errno 4000", "errno 4000"},
      {-1, "errno -1", "errno -1", "errno -1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrnoText(c.errnum, FirstLetter::AsWritten), c.asWritten) << c.errnum;
    EXPECT_EQ(ErrnoText(c.errnum, FirstLetter::Lower), c.lower) << c.errnum;
    EXPECT_EQ(ErrnoText(c.errnum, FirstLetter::LowerUnlessAcronym), c.lowerUnlessAcronym)
        << c.errnum;
  }
}

}  // namespace
