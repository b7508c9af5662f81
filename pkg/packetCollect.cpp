#include "pkg/packetCollect.h"

namespace mainpkg {

void packetCollect(int, char**) {}

}  // namespace mainpkg
