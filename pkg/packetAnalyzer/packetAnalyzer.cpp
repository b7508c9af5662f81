#include "pkg/packetAnalyzer/packetAnalyzer.h"
