// libFuzzer target for the in-place parser of classic captures. The input becomes a capture
// file (in memory, opened by path as the program opens one) or the content of a pipe: after a
// classic file header the first bytes choose, or raw. The capture is read twice, through
// libpcap alone and through the parser (libpcap taking over where it stops), at the read size
// and timestamp precision the first byte chooses: every packet's header values and bytes, the
// end and its text must agree.
//
// First byte: bit 0 raw (the rest is the whole file); bit 1 nanosecond precision; bits 2-4
// the read size; bit 5 version 2.3 instead of 2.4; bit 6 through a pipe. Second byte (not
// raw): bits 0-1 the magic number, bit 2 big-endian, bits 3-5 the snap length, bits 6-7 the
// link type.
#include <fcntl.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/classicFile.h"
#include "fuzz/fuzzCheck.h"

namespace {

using fuzzcheck::Check;

constexpr size_t kReadBlocks[] = {1, 2, 3, 7, 16, 64, 1500, capture::kDefaultReadBlock};
constexpr uint32_t kMagics[] = {0xa1b2c3d4, 0xa1b23c4d, 0xa1b2cd34, 0xa1b2c3d4};
constexpr uint32_t kSnapLengths[] = {0, 60, 1514, 65535, 262144, 262145, 0x7fffffff, 0xffffffff};
constexpr uint32_t kLinkTypes[] = {1, 113, 231, 220};  // Ethernet, Linux cooked, D-Bus, USB

void Put(std::string& out, uint32_t v, int bytes, bool bigEndian) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>(v >> (8 * (bigEndian ? bytes - 1 - i : i))));
  }
}

struct Reading {
  std::vector<capture::RawFrame> packets;
  std::vector<std::string> bytes;  // each packet's
  int end = 0;
  std::string error;
};

// Captures up to this size go through a pipe (a pipe's least capacity) when the input asks.
constexpr size_t kLargestPiped = 65536;

// The capture in a pipe whose writer has closed it.
FILE* PipeWith(const std::string& bytes) {
  int fds[2];
  Check(pipe2(fds, O_CLOEXEC) == 0, "pipe made");
  if (!bytes.empty()) {
    Check(write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
          "pipe written");
  }
  close(fds[1]);
  FILE* file = fdopen(fds[0], "rb");
  Check(file != nullptr, "pipe opened");
  return file;
}

// Reads the capture file at path, or bytes through a pipe when path is empty.
Reading Read(const std::string& path, const std::string& bytes, int precision, bool inPlace,
             size_t readBlock) {
  Reading out;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  FILE* pipe = path.empty() ? PipeWith(bytes) : nullptr;
  pcap_t* p = path.empty()
                  ? pcap_fopen_offline_with_tstamp_precision(pipe, precision, errbuf)
                  : pcap_open_offline_with_tstamp_precision(path.c_str(), precision, errbuf);
  if (p == nullptr) {
    if (pipe != nullptr) fclose(pipe);
    out.end = PCAP_ERROR;
    out.error = errbuf;
    return out;
  }
  std::optional<capture::ClassicLayout> layout;
  if (inPlace)
    layout = path.empty() ? capture::ClassicStreamLayoutOf(p) : capture::ClassicLayoutOf(p);
  capture::PacketSource source;
  source.Open(p, layout, readBlock);
  capture::RawFrame packet;
  for (;;) {
    out.end = source.Next(packet);
    if (out.end != 1) break;
    out.bytes.emplace_back(reinterpret_cast<const char*>(packet.bytes), packet.capturedLength);
    packet.bytes = nullptr;  // valid only until the next packet
    out.packets.push_back(packet);
  }
  if (out.end == PCAP_ERROR) out.error = source.ErrorText();
  pcap_close(p);
  return out;
}

int gFile = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gFile = memfd_create("capture", MFD_CLOEXEC);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || gFile < 0) return 0;
  const uint8_t mode = data[0];
  const bool raw = mode & 1;
  const int precision = mode & 2 ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO;
  const size_t readBlock = kReadBlocks[(mode >> 2) & 7];
  const bool throughAPipe = mode & 64;
  if (throughAPipe && size > kLargestPiped - 24) return 0;
  std::string file;
  if (raw) {
    file.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  } else {
    const uint8_t layout = data[1];
    const bool bigEndian = layout & 4;
    Put(file, kMagics[layout & 3], 4, bigEndian);
    Put(file, 2, 2, bigEndian);
    Put(file, mode & 32 ? 3 : 4, 2, bigEndian);
    Put(file, 0, 4, bigEndian);
    Put(file, 0, 4, bigEndian);
    Put(file, kSnapLengths[(layout >> 3) & 7], 4, bigEndian);
    Put(file, kLinkTypes[layout >> 6], 4, bigEndian);
    file.append(reinterpret_cast<const char*>(data + 2), size - 2);
  }
  std::string path;
  if (!throughAPipe) {
    Check(ftruncate(gFile, 0) == 0 &&
              pwrite(gFile, file.data(), file.size(), 0) == static_cast<ssize_t>(file.size()),
          "capture file written");
    path = "/proc/self/fd/" + std::to_string(gFile);
  }

  const Reading expected = Read(path, file, precision, false, readBlock);
  const Reading got = Read(path, file, precision, true, readBlock);
  Check(got.packets.size() == expected.packets.size(), "packet count");
  for (size_t i = 0; i < got.packets.size(); ++i) {
    const capture::RawFrame& a = got.packets[i];
    const capture::RawFrame& b = expected.packets[i];
    Check(a.sec == b.sec && a.frac == b.frac, "packet time");
    Check(a.capturedLength == b.capturedLength && a.wireLength == b.wireLength, "lengths");
    Check(got.bytes[i] == expected.bytes[i], "packet bytes");
  }
  Check(got.end == expected.end, "end of the reading");
  Check(got.error == expected.error, "error text");
  return 0;
}
