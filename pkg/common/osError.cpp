#include "pkg/common/osError.h"

#include <cstring>

namespace common {

std::string ReasonText(int errnum) {
  // strerrordesc_np is thread-safe and never translated; it knows every error number of the
  // platform and gives nullptr for others.
  const char* desc = strerrordesc_np(errnum);
  std::string out = desc != nullptr ? desc : "errno " + std::to_string(errnum);
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

std::string OpErrorText(std::string_view op, std::string_view path, int errnum) {
  std::string out;
  out.reserve(op.size() + path.size() + 40);
  out.append(op).append(" ").append(path).append(": ").append(ReasonText(errnum));
  return out;
}

}  // namespace common
