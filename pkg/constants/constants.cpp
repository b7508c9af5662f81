/*
 * Gives the header's two extern variables their single program-wide definition.
 */
#include "pkg/constants/constants.h"

namespace constants {

pcap_t* Handle = nullptr;
std::string Err;

}  // namespace constants
