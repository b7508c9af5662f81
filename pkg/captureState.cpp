/*
 * Defines the process-wide capture handle, null at start, and its error text.
 */
#include "pkg/captureState.h"

namespace captureState {

pcap_t* Handle = nullptr;
std::string Err;

}  // namespace captureState
