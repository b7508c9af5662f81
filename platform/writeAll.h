// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

namespace platform {

// Writes all of data to fd, going on after short writes and interruptions. False with errno
// set when a write fails (EIO when one writes nothing); the bytes before it have been
// written.
bool WriteAll(int fd, std::string_view data);

}  // namespace platform
