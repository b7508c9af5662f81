/*
 * Writes and reads the files tests work with, and builds complete Ethernet frames. The frame
 * builders join craft.h headers into plain byte vectors, which can serve as the bytes of a
 * PcapRecord; WritePcap then lays the records out behind one file header. Files are opened in
 * binary mode so that bytes pass unchanged.
 */
#include "support/support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/craft.h"

namespace testsupport {

namespace {

using craft::operator+;

// Shifting the bytes out lowest first gives the same file on a host of either byte order:
// 0xa1b2c3d4 is stored as d4 c3 b2 a1.
void PutLE32(std::ofstream& f, uint32_t x) {
  char b[4] = {static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
               static_cast<char>(x >> 24)};
  f.write(b, 4);
}

}  // namespace

void WriteFile(const std::string& path, const std::string& content) {
  auto parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, so there is no directory to create.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  // A file that cannot be opened gives an empty string, just as an empty file does.
  s << f.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

void InstallTestModel(const std::string& dir) {
  for (const char* name : {"weights.txt", "intercept.txt", "mean.txt", "std.txt"}) {
    WriteFile(dir + "/ml/parameters/" + name,
              ReadFile(std::string(FLOWANALYZER_TEST_DATA) + "/model/" + name));
  }
}

void WritePcap(const std::string& path, const std::vector<PcapRecord>& records, uint32_t linkType,
               bool nanosecond, uint32_t snaplen) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  // The magic number tells readers the unit of frac, which is written unconverted and so must
  // already be in that unit.
  PutLE32(f, nanosecond ? 0xa1b23c4d : 0xa1b2c3d4);
  f.put(2).put(0).put(4).put(0);  // version 2.4
  PutLE32(f, 0);
  PutLE32(f, 0);
  PutLE32(f, snaplen);
  PutLE32(f, linkType);
  for (const auto& r : records) {
    PutLE32(f, static_cast<uint32_t>(r.sec));
    PutLE32(f, static_cast<uint32_t>(r.frac));
    PutLE32(f, static_cast<uint32_t>(r.bytes.size()));
    // 60 bytes with wireLength 1500 are stored as lengths 60 and 1500, a truncated packet.
    PutLE32(f, r.wireLength == 0 ? static_cast<uint32_t>(r.bytes.size()) : r.wireLength);
    f.write(reinterpret_cast<const char*>(r.bytes.data()),
            static_cast<std::streamsize>(r.bytes.size()));
  }
}

std::vector<uint8_t> EthIPv4Tcp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength) {
  // With 10 payload bytes the IPv4 total length is 50 and the frame 64 bytes; short frames are not
  // padded.
  return craft::Eth(0x0800) +
         craft::Ip4Tcp(sport, dport, craft::Fill(payloadLength, 0xab), {.src = src, .dst = dst});
}

std::vector<uint8_t> EthIPv4Udp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength) {
  return craft::Eth(0x0800) +
         craft::Ip4Udp(sport, dport, craft::Fill(payloadLength, 0xcd), {.src = src, .dst = dst});
}

std::vector<uint8_t> EthArp() {
  // The request, then zeros up to the minimum frame of 60 bytes.
  craft::Bytes v = {0,   1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0,   0, 0, 0x01,
                    192, 0, 2, 1, 0, 0, 0, 0, 0,    0, 192, 0, 2, 2};
  // The 14 bytes of Ethernet header are joined afterwards, so the 28 ARP bytes grow to 46 here.
  v.resize(60 - 14, 0);
  return craft::Eth(0x0806) + v;
}

}  // namespace testsupport
