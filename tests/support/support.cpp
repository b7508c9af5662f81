#include "support/support.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace {

void AppendU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x));
}

std::array<uint8_t, 4> Addr(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("bad address " + text);
  std::array<uint8_t, 4> out{};
  std::memcpy(out.data(), &a, 4);
  return out;
}

void PutLE32(std::ofstream& f, uint32_t x) {
  char b[4] = {static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
               static_cast<char>(x >> 24)};
  f.write(b, 4);
}

}  // namespace

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "flowanalyzer-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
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
    PutLE32(f, r.wireLength == 0 ? static_cast<uint32_t>(r.bytes.size()) : r.wireLength);
    f.write(reinterpret_cast<const char*>(r.bytes.data()),
            static_cast<std::streamsize>(r.bytes.size()));
  }
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> EthernetHeader(uint16_t etherType) {
  std::vector<uint8_t> v = {0x02, 0, 0, 0, 0, 0x02, 0x02, 0, 0, 0, 0, 0x01};
  AppendU16(v, etherType);
  return v;
}

std::vector<uint8_t> IPv4Header(const std::string& src, const std::string& dst, uint8_t protocol,
                                size_t payloadLength) {
  std::vector<uint8_t> v = {0x45, 0};
  AppendU16(v, static_cast<uint16_t>(20 + payloadLength));
  AppendU16(v, 1);  // id
  AppendU16(v, 0);  // flags, fragment offset
  v.push_back(64);
  v.push_back(protocol);
  AppendU16(v, 0);  // checksum (not checked)
  for (uint8_t b : Addr(src)) v.push_back(b);
  for (uint8_t b : Addr(dst)) v.push_back(b);
  return v;
}

std::vector<uint8_t> TcpHeader(uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> v;
  AppendU16(v, sport);
  AppendU16(v, dport);
  for (int i = 0; i < 8; ++i) v.push_back(0);  // sequence and acknowledgment numbers
  v.push_back(0x50);                           // data offset 5
  v.push_back(0x18);                           // PSH, ACK
  AppendU16(v, 65535);
  AppendU16(v, 0);
  AppendU16(v, 0);
  return v;
}

std::vector<uint8_t> UdpHeader(uint16_t sport, uint16_t dport, size_t payloadLength) {
  std::vector<uint8_t> v;
  AppendU16(v, sport);
  AppendU16(v, dport);
  AppendU16(v, static_cast<uint16_t>(8 + payloadLength));
  AppendU16(v, 0);
  return v;
}

std::vector<uint8_t> EthIPv4Tcp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength) {
  auto v = EthernetHeader(0x0800);
  Append(v, IPv4Header(src, dst, 6, 20 + payloadLength));
  Append(v, TcpHeader(sport, dport));
  v.resize(v.size() + payloadLength, 0xab);
  return v;
}

std::vector<uint8_t> EthIPv4Udp(const std::string& src, const std::string& dst, uint16_t sport,
                                uint16_t dport, size_t payloadLength) {
  auto v = EthernetHeader(0x0800);
  Append(v, IPv4Header(src, dst, 17, 8 + payloadLength));
  Append(v, UdpHeader(sport, dport, payloadLength));
  v.resize(v.size() + payloadLength, 0xcd);
  return v;
}

std::vector<uint8_t> EthArp() {
  auto v = EthernetHeader(0x0806);
  std::vector<uint8_t> arp = {0,   1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0,   0, 0, 0x01,
                              192, 0, 2, 1, 0, 0, 0, 0, 0,    0, 192, 0, 2, 2};
  Append(v, arp);
  v.resize(60, 0);
  return v;
}

}  // namespace testsupport
