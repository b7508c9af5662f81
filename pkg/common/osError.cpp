/*
 * Composes failure texts from an error number the caller passes in.
 */
#include "pkg/common/osError.h"

#include "platform/errnoText.h"

namespace common {

std::string ReasonText(int errnum) {
  return platform::ErrnoText(errnum, platform::FirstLetter::Lower);
}

std::string OpErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string out;
  // Three bytes go to separators, leaving 37 for the reason before append must reallocate.
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(path).append(": ").append(ReasonText(errnum));
  return out;
}

}  // namespace common
