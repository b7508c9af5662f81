// Texts of failed file operations, as the log and the fatal lines show them:
// "open ml/parameters/weights.txt: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace common {

// The system's reason for an error number, starting with a lower-case letter
// ("permission denied", "no space left on device").
std::string ReasonText(int errnum);

// "<op> <path>: <reason>".
std::string OpErrorText(std::string_view op, std::string_view path, int errnum);

}  // namespace common
