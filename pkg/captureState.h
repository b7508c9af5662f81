// The result of opening the capture, written once by the open step (packetCollect.cpp) and
// read by the run that follows: the libpcap handle and the text of an open failure.
#pragma once

#include <pcap/pcap.h>

#include <string>

namespace captureState {

extern pcap_t* Handle;
extern std::string Err;

}  // namespace captureState
