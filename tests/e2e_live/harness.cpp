#include "e2e_live/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/craft.h"

namespace livetest {

namespace {

using craft::operator+;

constexpr const char* kPrefix = "falive";

bool Ok(const std::vector<std::string>& argv, std::string* why) {
  testsupport::RunResult r = testsupport::Run({argv});
  if (r.status == 0) return true;
  if (why != nullptr) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    *why = cmd + " failed (status " + std::to_string(r.status) + "): " + r.out + r.err;
  }
  return false;
}

// Namespaces left behind by an earlier run of this program that was killed: their names
// carry the pid of a process that no longer exists.
void RemoveStaleNamespaces() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(kPrefix, 0) != 0) continue;
    size_t end = name.find('-');
    if (end == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.substr(std::strlen(kPrefix), end).c_str()));
    if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
    testsupport::Run({{"ip", "netns", "del", name}});
  }
}

}  // namespace

std::unique_ptr<LiveNetwork> LiveNetwork::Create(const NetworkOptions& options,
                                                 std::string* whyNot) {
  if (geteuid() != 0) {
    *whyNot = "live capture tests need root (network namespaces, raw sockets)";
    return nullptr;
  }
  // Test programs run side by side: the first `ip netns add` on a machine sets up
  // /run/netns, and two of them doing so at once can trip over each other.
  int lockFd = open("/tmp/flowanalyzer-live-netns.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd >= 0) flock(lockFd, LOCK_EX);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) close(fd);  // releases the lock
    }
  } unlock{lockFd};
  RemoveStaleNamespaces();
  static std::atomic<int> counter{0};
  std::string base =
      std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(counter.fetch_add(1));
  std::unique_ptr<LiveNetwork> net(new LiveNetwork());
  net->inner_ = base + "in";
  net->peer_ = base + "pe";
  net->innerInterface_ = options.innerInterface;

  std::string why;
  if (!Ok({"ip", "netns", "add", net->inner_}, &why)) {
    *whyNot = "ip netns does not work here: " + why;
    return nullptr;
  }
  net->innerMade_ = true;
  if (!Ok({"ip", "netns", "add", net->peer_}, &why)) {
    *whyNot = "ip netns does not work here: " + why;
    return nullptr;
  }
  net->peerMade_ = true;

  const std::string& in = net->inner_;
  const std::string& pe = net->peer_;
  const std::string& inIf = net->innerInterface_;
  const std::string& peIf = net->peerInterface_;
  // IPv6 off before any interface exists (no link-local address, no solicitations); a
  // kernel without IPv6 has no such switch, which is as good.
  for (const auto& ns : {in, pe}) {
    testsupport::Run({{"ip", "netns", "exec", ns, "sh", "-c",
                       "for f in all default; do p=/proc/sys/net/ipv6/conf/$f/disable_ipv6; "
                       "[ -e $p ] && echo 1 > $p; done; true"}});
  }
  // The veth pair is made inside the peer namespace, its inner end moved straight into the
  // inner one: the host's own namespace never sees either end.
  std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", in, "link", "set", "lo", "up"},
      {"ip", "-n", pe, "link", "set", "lo", "up"},
      {"ip", "-n", pe, "link", "add", peIf, "type", "veth", "peer", "name", inIf, "netns", in},
      {"ip", "-n", in, "link", "set", inIf, "address", kInnerMac},
      // Room for frames longer than the snapshot length, as real captures hold them.
      {"ip", "-n", in, "link", "set", inIf, "mtu", "9000"},
      {"ip", "-n", pe, "link", "set", peIf, "mtu", "9000"},
      {"ip", "-n", in, "addr", "add", std::string(kInnerAddress) + "/24", "dev", inIf},
      {"ip", "-n", pe, "addr", "add", std::string(kPeerAddress) + "/24", "dev", peIf},
      {"ip", "-n", in, "link", "set", inIf, "up"},
      {"ip", "-n", pe, "link", "set", peIf, "up"},
  };
  if (options.defaultRoute) {
    steps.push_back({"ip", "-n", in, "route", "add", "default", "via", kPeerAddress});
  }
  for (const auto& step : steps) {
    if (!Ok(step, &why)) {
      *whyNot = "cannot set up the test network: " + why;
      return nullptr;
    }
  }
  return net;
}

LiveNetwork::~LiveNetwork() {
  // Deleting a namespace destroys the veth end inside it, and with it the pair.
  if (innerMade_) testsupport::Run({{"ip", "netns", "del", inner_}});
  if (peerMade_) testsupport::Run({{"ip", "netns", "del", peer_}});
}

std::optional<uint64_t> LiveNetwork::InnerRxPackets() const {
  testsupport::RunResult r =
      testsupport::Run({{"ip", "netns", "exec", inner_, "cat",
                         "/sys/class/net/" + innerInterface_ + "/statistics/rx_packets"}});
  if (r.status != 0) return std::nullopt;
  return std::strtoull(r.out.c_str(), nullptr, 10);
}

std::unique_ptr<FrameSender> FrameSender::Open(const LiveNetwork& net, std::string* error) {
  // A socket belongs to the namespace of the thread that creates it; a short-lived thread
  // enters the peer namespace so that this process's other threads stay where they are.
  int fd = -1;
  std::string why;
  std::thread opener([&] {
    std::string path = "/run/netns/" + net.Peer();
    int nsFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0) {
      why = "cannot enter " + path + ": " + std::strerror(errno);
      if (nsFd >= 0) close(nsFd);
      return;
    }
    close(nsFd);
    unsigned index = if_nametoindex(net.PeerInterface().c_str());
    if (index == 0) {
      why = "no interface " + net.PeerInterface() + ": " + std::strerror(errno);
      return;
    }
    // Protocol 0: the socket only sends, it receives nothing.
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) {
      why = std::string("socket(AF_PACKET): ") + std::strerror(errno);
      return;
    }
    sockaddr_ll addr{};
    addr.sll_family = AF_PACKET;
    addr.sll_ifindex = static_cast<int>(index);
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      why = std::string("bind: ") + std::strerror(errno);
      close(s);
      return;
    }
    fd = s;
  });
  opener.join();
  if (fd < 0) {
    *error = why;
    return nullptr;
  }
  return std::unique_ptr<FrameSender>(new FrameSender(fd));
}

FrameSender::~FrameSender() { close(fd_); }

bool FrameSender::Send(const std::vector<uint8_t>& frame, std::string* error) {
  for (;;) {
    ssize_t n = send(fd_, frame.data(), frame.size(), 0);
    if (n == static_cast<ssize_t>(frame.size())) {
      ++sent_;
      return true;
    }
    if (n < 0 && (errno == ENOBUFS || errno == EAGAIN || errno == EINTR)) {
      usleep(100);
      continue;
    }
    *error = n < 0 ? std::string("send: ") + std::strerror(errno) : "short send";
    return false;
  }
}

bool FrameSender::SendPaced(const std::vector<std::vector<uint8_t>>& frames, double rate,
                            size_t burst, std::string* error) {
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!Send(frames[i], error)) return false;
    if ((i + 1) % burst == 0) {
      auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(i + 1) / rate));
      std::this_thread::sleep_until(due);
    }
  }
  return true;
}

testsupport::Command InInnerNamespace(const LiveNetwork& net, testsupport::Command command) {
  command.argv.insert(command.argv.begin(), {"ip", "netns", "exec", net.Inner()});
  return command;
}

std::vector<uint8_t> Ipv6Udp(uint16_t sport, uint16_t dport, size_t payloadLength) {
  return craft::Eth(0x86DD) + craft::Ip6Udp(sport, dport, craft::Fill(payloadLength, 0x66));
}

std::vector<uint8_t> SizedFrame(bool tcp, const std::string& src, const std::string& dst,
                                uint16_t sport, uint16_t dport, size_t frameLength) {
  size_t headers = 14 + 20 + (tcp ? 20 : 8);
  size_t payload = frameLength > headers ? frameLength - headers : 0;
  return tcp ? testsupport::EthIPv4Tcp(src, dst, sport, dport, payload)
             : testsupport::EthIPv4Udp(src, dst, sport, dport, payload);
}

}  // namespace livetest
