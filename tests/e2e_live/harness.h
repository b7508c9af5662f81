// Harness for live-capture runs: a private pair of network namespaces joined by a veth pair
// (the analyser's end named "wlp3s0"), a raw sender on the peer end, and the command that
// runs the analyser binary inside the inner namespace (as a testsupport::Process).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace livetest {

inline constexpr const char* kInnerAddress = "10.199.0.2";
inline constexpr const char* kPeerAddress = "10.199.0.1";
// The analyser's interface gets a fixed address; frames addressed elsewhere are captured
// but ignored by the inner kernel, which so never answers (no RST, no ICMP, no ARP reply).
inline constexpr const char* kInnerMac = "02:00:00:00:00:aa";

struct NetworkOptions {
  std::string innerInterface = "wlp3s0";  // another name: live capture cannot open its device
  bool defaultRoute = true;               // false: the local address probe finds no route
};

// Two namespaces of this process ("<prefix><pid>-<n>in", "...pe"): the inner one with the
// analyser's interface, the peer one with the sender's end. IPv6 is off in both, so that the
// link carries no frame the test did not send. Everything is removed by the destructor.
class LiveNetwork {
 public:
  // nullptr with *whyNot set when namespaces cannot be made here (not root, no ip netns).
  static std::unique_ptr<LiveNetwork> Create(const NetworkOptions& options, std::string* whyNot);
  ~LiveNetwork();
  LiveNetwork(const LiveNetwork&) = delete;
  LiveNetwork& operator=(const LiveNetwork&) = delete;

  const std::string& Inner() const { return inner_; }
  const std::string& Peer() const { return peer_; }
  const std::string& PeerInterface() const { return peerInterface_; }
  const std::string& InnerInterface() const { return innerInterface_; }

  // Frames received so far by the inner interface (its kernel counter).
  std::optional<uint64_t> InnerRxPackets() const;

 private:
  LiveNetwork() = default;
  std::string inner_;
  std::string peer_;
  std::string innerInterface_;
  std::string peerInterface_ = "vpeer";
  bool innerMade_ = false;
  bool peerMade_ = false;
};

// A raw AF_PACKET socket opened inside the peer namespace and bound to its interface: sends
// whole Ethernet frames, which arrive on the inner interface.
class FrameSender {
 public:
  static std::unique_ptr<FrameSender> Open(const LiveNetwork& net, std::string* error);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Sends one frame (retrying while the device queue is full); false on any other error.
  bool Send(const std::vector<uint8_t>& frame, std::string* error);
  // Sends frames at about rate frames per second, in bursts of burst frames.
  bool SendPaced(const std::vector<std::vector<uint8_t>>& frames, double rate, size_t burst,
                 std::string* error);
  uint64_t Sent() const { return sent_; }

 private:
  explicit FrameSender(int fd) : fd_(fd) {}
  int fd_;
  uint64_t sent_ = 0;
};

// command run inside the network's inner namespace (`ip netns exec <inner> argv...`, which
// switches namespace and executes argv in the same process: the pid is the program's).
testsupport::Command InInnerNamespace(const LiveNetwork& net, testsupport::Command command);

// Frames the test sends (all with a destination MAC other than the inner interface's).
std::vector<uint8_t> Ipv6Udp(uint16_t sport, uint16_t dport, size_t payloadLength);
// An Ethernet IPv4 frame of exactly frameLength bytes carrying TCP or UDP.
std::vector<uint8_t> SizedFrame(bool tcp, const std::string& src, const std::string& dst,
                                uint16_t sport, uint16_t dport, size_t frameLength);

}  // namespace livetest

// In a test body: the network as var, or the test skipped where namespaces cannot be made.
#define NETWORK_OR_SKIP(var, options)                                 \
  std::string whyNot_##var;                                           \
  auto var = livetest::LiveNetwork::Create((options), &whyNot_##var); \
  if (!var) GTEST_SKIP() << "live capture not testable: " << whyNot_##var

// In a test body: a sender on the network as var, or the test failed.
#define SENDER_OR_FAIL(var, net)                                      \
  std::string senderError_##var;                                      \
  auto var = livetest::FrameSender::Open(*(net), &senderError_##var); \
  ASSERT_NE(var, nullptr) << senderError_##var
