#include "platform/errnoText.h"

#include <cstring>

namespace platform {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ErrnoText(int errnum, FirstLetter first) {
  // strerrordesc_np knows every error number of the platform and gives nullptr for others.
  const char* desc = strerrordesc_np(errnum);
  if (desc == nullptr) return "errno " + std::to_string(errnum);
  std::string text = desc;
  bool lower = first == FirstLetter::Lower;
  if (first == FirstLetter::LowerUnlessAcronym) lower = text.size() < 2 || !IsUpper(text[1]);
  if (lower && !text.empty() && IsUpper(text[0])) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace platform
