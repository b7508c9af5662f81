#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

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

RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& tz, int timeoutSeconds) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  std::vector<std::string> argStore;
  argStore.push_back(FLOWANALYZER_BINARY);
  for (const auto& a : args) argStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!tz.empty() && std::strncmp(*e, "TZ=", 3) == 0) continue;
    envStore.emplace_back(*e);
  }
  if (!tz.empty()) envStore.push_back("TZ=" + tz);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(rc));

  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  bool outOpen = true;
  bool errOpen = true;
  bool killed = false;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      if (!killed) kill(pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    poll(fds, 2, left);
    for (int i = 0; i < 2; ++i) {
      bool& open = i == 0 ? outOpen : errOpen;
      if (!open || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        open = false;
      } else {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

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
    f.write(reinterpret_cast<const char*>(r.bytes.data()), static_cast<std::streamsize>(r.bytes.size()));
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
  std::vector<uint8_t> arp = {0, 1, 8, 0, 6, 4, 0, 1, 0x02, 0, 0, 0, 0, 0x01, 192, 0, 2, 1,
                              0, 0, 0, 0, 0, 0, 192, 0, 2, 2};
  Append(v, arp);
  v.resize(60, 0);
  return v;
}

}  // namespace testsupport
