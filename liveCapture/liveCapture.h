// Capturing an interface into a pcap file and/or a stream, until told to stop: a signal, a
// packet count, a duration, or the end of standard input (the front door holds it open, so
// that the capture ends with it however it ends). The kernel hands packets over within 50 ms
// and the stream is flushed at least every 50 ms while packets come, so a reader sees them
// about a tenth of a second after their arrival.
#pragma once

#include <pcap/pcap.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

namespace liveCapture {

// The snapshot length used unless another is asked for: whole frames, as a file capture has.
inline constexpr int kDefaultSnapLength = 262144;

struct Options {
  std::string interface;
  std::string savePath;         // "" for none
  bool toStdout = false;        // also (or only) write the capture to standard output
  int64_t packets = 0;          // stop after this many packets (0: no limit)
  double seconds = 0;           // stop after this long (0: no limit)
  bool stopAtStdinEnd = false;  // stop when standard input reaches its end or fails
  bool promiscuous = false;
  int snapLength = kDefaultSnapLength;
};

// Why the capture ended.
enum class Stop { Signal, Packets, Duration, StdinEnded, Error };
const char* StopName(Stop stop);

struct Result {
  int linkType = -1;
  int64_t packets = 0;            // packets written
  int64_t frameBytes = 0;         // their captured lengths
  int64_t savedBytes = 0;         // size of the saved file (0 when none)
  uint64_t kernelDropped = 0;     // dropped by the kernel: no room in the buffer
  uint64_t interfaceDropped = 0;  // dropped by the interface or its driver
  double seconds = 0;             // from the start of the capture to its end
  Stop stop = Stop::Error;
  std::string error;  // Stop::Error: why (a write or read error after the start)
};

// Opens and activates the interface for capture. On failure, a message that says what is
// missing and what to do (no such interface, no permission, interface down, ...).
std::optional<std::string> Open(const Options& options, pcap_t** handle);

// Captures until a stop condition holds; *stopRequested (set by a signal handler) is the
// Signal stop. readyLine, when not null, is called once the outputs hold the file header and
// packets are being taken. An error text when the outputs cannot be opened; errors after
// the start end the capture with Stop::Error, the packets before them kept.
std::optional<std::string> Run(const Options& options, pcap_t* handle,
                               const volatile std::sig_atomic_t* stopRequested,
                               void (*readyLine)(const Result&), Result& result);

// The figures as "key=value" lines.
std::string ReportText(const Options& options, const Result& r);

}  // namespace liveCapture
