// Test support: running the built binary, writing capture files, crafting packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the flowanalyzer binary with args in directory cwd (environment: TZ as given, or
// unchanged when tz is empty), waiting at most timeoutSeconds (then it is killed).
RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& tz = "UTC", int timeoutSeconds = 120);

// A fresh empty directory under the system's temporary directory.
std::string MakeTempDir();

// Writes a text file (creating parent directories).
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Copies the neutral test model (39 zero weights, intercept 0, means 0, deviations 1: every
// flow "Malicious 0.5") into dir/ml/parameters, so that the analyser can start.
void InstallTestModel(const std::string& dir);

// One packet of a capture file.
struct PcapRecord {
  int64_t sec = 0;
  int64_t frac = 0;  // microseconds or nanoseconds, as the file's resolution
  std::vector<uint8_t> bytes;
  uint32_t wireLength = 0;  // 0: the captured length
};

// Writes a classic pcap file (little-endian) with the link type and resolution.
void WritePcap(const std::string& path, const std::vector<PcapRecord>& records,
               uint32_t linkType = 1, bool nanosecond = false, uint32_t snaplen = 262144);

// Crafted frames: Ethernet II + IPv4 (no options) + TCP (20-byte header) or UDP, with
// payload bytes of payloadLength; addresses in dotted text.
std::vector<uint8_t> EthIPv4Tcp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength = 0);
std::vector<uint8_t> EthIPv4Udp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength = 0);
// An Ethernet ARP request (not retained by the analyser).
std::vector<uint8_t> EthArp();

// Pieces for building other frames.
std::vector<uint8_t> EthernetHeader(uint16_t etherType);
std::vector<uint8_t> IPv4Header(const std::string& src, const std::string& dst, uint8_t protocol,
                                size_t payloadLength);
std::vector<uint8_t> TcpHeader(uint16_t sport, uint16_t dport);
std::vector<uint8_t> UdpHeader(uint16_t sport, uint16_t dport, size_t payloadLength);
void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes);

}  // namespace testsupport
