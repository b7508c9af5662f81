#include "pkg/packetCollect.h"

#include <pcap/pcap.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "capture/channel.h"
#include "capture/reader.h"
#include "capture/ring.h"
#include "capture/runEnd.h"
#include "logger/logger.h"
#include "pkg/captureState.h"
#include "pkg/constants/addresses.h"
#include "pkg/options.h"
#include "pkg/outOfMemory/outOfMemory.h"
#include "pkg/packetAnalyzer/outboundIP.h"
#include "pkg/packetAnalyzer/packetAnalyzer.h"
#include "pkg/packetAnalyzer/packetSummary.h"
#include "platform/errnoText.h"

namespace program {

namespace {

constexpr int kSnapLength = 1024;
constexpr int kPromiscuous = 0;
constexpr int kReadTimeoutMs = 30000;
constexpr size_t kErrorBufferSize = 256;

// Keeps the open error, or a text of our own should libpcap leave its buffer empty.
void SetOpenError(const std::array<char, kErrorBufferSize>& errbuf, const char* what) {
  captureState::Err = std::string(errbuf.data());
  if (captureState::Err.empty())
    captureState::Err = std::string(what) + ": cannot open the capture";
}

}  // namespace

void packetCollect(int argc, char** argv) {
  outOfMemory::Stage(outOfMemory::kAtStartUp);
  Options options = ParseOptions(argc, argv);
  std::string localIP;
  bool ifLocalIPKnown = options.ifLocalIPKnown;

  logger::Info("Live Capture: ", options.ifLiveCapture);
  logger::Info("Target max number packets: ", options.maxNumPackets);
  logger::Info("Start Main method");

  std::array<char, kErrorBufferSize> errbuf{};
  if (options.ifLiveCapture) {
    captureState::Handle = pcap_open_live(constants::kLiveInterface, kSnapLength, kPromiscuous,
                                          kReadTimeoutMs, errbuf.data());
    if (captureState::Handle == nullptr ||
        pcap_setnonblock(captureState::Handle, 1, errbuf.data()) != 0) {
      SetOpenError(errbuf, constants::kLiveInterface);
    }
    // The probe runs whether or not the open succeeded, and its failure is reported first.
    const packetAnalyzer::OutboundIP probe = packetAnalyzer::GetOutboundIP();
    if (!probe.error.empty()) logger::Fatal(probe.error);
    localIP = packetAnalyzer::IPv4Text(probe.address);
    logger::Info("Live capture of packets.");
    ifLocalIPKnown = true;
  } else {
    std::string path = "packets/" + options.fname + ".pcap";
    captureState::Handle = pcap_open_offline_with_tstamp_precision(
        path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf.data());
    if (captureState::Handle == nullptr) SetOpenError(errbuf, path.c_str());
    logger::Info("Analyzing offline pcap files.");
    localIP = ifLocalIPKnown ? options.localIP : std::string();
  }
  if (!captureState::Err.empty()) logger::Fatal(captureState::Err);

  // The reader is declared after the ring: it stops before the ring goes.
  capture::Ring ring;
  capture::RunEnd runEnd;
  capture::Channel ch(ring, runEnd);
  capture::Reader reader;
  std::thread analyser;
  try {
    analyser = std::thread([&] {
      try {
        std::optional<std::string> err = packetAnalyzer::Analyse(ch, options.maxNumPackets, localIP,
                                                                 ifLocalIPKnown, options.fname);
        runEnd.AnalyserReturned(err.has_value());
      } catch (const std::bad_alloc&) {
        // Analyse reports a failure in its run; one before that run began ends here.
        outOfMemory::End(outOfMemory::kAtStartUp);
      }
    });
  } catch (const std::system_error& e) {
    outOfMemory::ThreadFailed(std::string("analyser thread: ") + e.what());
  }
  if (auto err = reader.Start(ring, captureState::Handle, options.ifLiveCapture)) {
    outOfMemory::ThreadFailed(*err);
  }

  const capture::End end = runEnd.Wait(ring);
  outOfMemory::Stage(outOfMemory::kAtTheEnd);
  switch (end) {
    case capture::End::AnalyserFailed:
      // The analyser has logged why; nothing more is written.
      _exit(1);
    case capture::End::Stopped:
      // The packet in hand and those still queued are dropped.
      ring.Close();
      break;
    case capture::End::StreamEnded:
      break;
  }
  reader.Stop();
  pcap_close(captureState::Handle);
  captureState::Handle = nullptr;
  analyser.join();
  // A capture file that could not be read to its end: every packet before the fault has been
  // analysed; the run ends with the reason and a failure status, not as a complete run.
  if (end == capture::End::StreamEnded && !reader.ReadError().empty()) {
    logger::Fatal("read packets/", options.fname, ".pcap: ", reader.ReadError());
  }
  // Log lines that could not be written are output lost: the run did not complete. The line
  // goes to the same standard error, which may take it again (space freed, a terminal back).
  if (const int err = logger::FirstWriteError(); err != 0) {
    logger::Fatal("Cannot write the log: ",
                  platform::ErrnoText(err, platform::FirstLetter::LowerUnlessAcronym));
  }
}

}  // namespace program
