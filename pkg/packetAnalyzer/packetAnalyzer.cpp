#include "pkg/packetAnalyzer/packetAnalyzer.h"

#include "logger/logger.h"
#include "pkg/packetAnalyzer/analyzerState.h"
#include "pkg/packetAnalyzer/checkpoint.h"

namespace packetAnalyzer {

std::optional<std::string> Halvane(capture::Channel& ch, int64_t maxNumPackets,
                                   const std::string& localIP, bool ifLocalIPKnown,
                                   const std::string& fname) {
  Analyzer a;
  a.maxNumPackets = maxNumPackets;
  a.localIP = localIP;
  a.ifLocalIPKnown = ifLocalIPKnown;
  a.fname = fname;
  if (auto err = StartUp(a)) return err;
  for (;;) {
    const decoder::Packet* p = ch.Receive();
    if (p == nullptr) return std::nullopt;
    ++a.numPackets;
    if (a.numPackets == a.maxNumPackets) {
      logger::Info("Target number packets reached.");
      ch.SendDone();
      return std::nullopt;
    }
  }
}

}  // namespace packetAnalyzer
