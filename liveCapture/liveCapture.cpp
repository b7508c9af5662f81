#include "liveCapture/liveCapture.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "platform/errnoText.h"

namespace liveCapture {

namespace {

// The longest wait for a packet before the stop conditions are looked at again.
constexpr int kPollMs = 200;
// The stream is flushed at most this often (and whenever its buffer fills): a reader sees a
// packet within this time, and a busy interface costs a write per buffer, not per batch.
constexpr auto kStreamFlushEvery = std::chrono::milliseconds(50);
constexpr size_t kOutputBuffer = 1 << 20;
// The kernel hands over a partly filled block of packets after this long. (Immediate mode
// would hand over each packet at once, but it gives every packet a ring slot of the snapshot
// length, which for the "any" interface, whose frames have no known limit, leaves room for
// only a few dozen packets and drops bursts; blocks are packed by the packets' real sizes.)
constexpr int kBlockTimeoutMs = 50;
// After the stop, what the kernel still holds is taken: until it has handed over nothing for
// longer than a block timeout.
constexpr int kDrainRounds = 5;
constexpr int kDrainWaitMs = 2 * kBlockTimeoutMs;
// The kernel's buffer for packets not yet taken: a reader of the stream that lags (the
// analyser at a checkpoint) stalls the capture, and the kernel holds what comes meanwhile,
// about a quarter of a million small packets.
constexpr int kBufferBytes = 64 << 20;

std::string ErrnoText(int errnum) {
  return platform::ErrnoText(errnum, platform::FirstLetter::AsWritten);
}

struct Outputs {
  pcap_dumper_t* save = nullptr;
  pcap_dumper_t* stream = nullptr;
  Result* result = nullptr;
};

void Take(u_char* user, const pcap_pkthdr* h, const u_char* data) {
  auto* o = reinterpret_cast<Outputs*>(user);
  if (o->save != nullptr) pcap_dump(reinterpret_cast<u_char*>(o->save), h, data);
  if (o->stream != nullptr) pcap_dump(reinterpret_cast<u_char*>(o->stream), h, data);
  ++o->result->packets;
  o->result->frameBytes += h->caplen;
}

// Takes the packets the kernel holds now (at most limit - taken when there is a limit).
// False with the error set when the capture fails.
bool Dispatch(pcap_t* handle, const Options& options, Outputs& o) {
  const int64_t left = options.packets > 0 ? options.packets - o.result->packets : -1;
  if (left == 0) return true;
  const int cnt = left < 0 || left > (1 << 30) ? -1 : static_cast<int>(left);
  const int n = pcap_dispatch(handle, cnt, Take, reinterpret_cast<u_char*>(&o));
  if (n == PCAP_ERROR) {
    o.result->error = std::string("capture on ") + options.interface + ": " + pcap_geterr(handle);
    return false;
  }
  return true;
}

// Flushes the outputs; false with the error set when a write failed.
bool Flush(const Options& options, Outputs& o) {
  if (o.stream != nullptr && pcap_dump_flush(o.stream) != 0) {
    const int e = errno;
    o.result->error =
        "write to standard output: " + ErrnoText(e) + (e == EPIPE ? " (its reader ended)" : "");
    return false;
  }
  if (o.save != nullptr && pcap_dump_flush(o.save) != 0) {
    o.result->error = "write " + options.savePath + ": " + ErrnoText(errno);
    return false;
  }
  return true;
}

// True when standard input has ended (or cannot be read); what it holds is thrown away.
bool StdinEnded() {
  char buf[4096];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  return n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace

const char* StopName(Stop stop) {
  switch (stop) {
    case Stop::Signal:
      return "signal";
    case Stop::Packets:
      return "packets";
    case Stop::Duration:
      return "duration";
    case Stop::StdinEnded:
      return "stdin";
    case Stop::Error:
      break;
  }
  return "error";
}

std::optional<std::string> Open(const Options& options, pcap_t** handle) {
  *handle = nullptr;
  const std::string& name = options.interface;
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_create(name.c_str(), errbuf);
  if (h == nullptr) return "cannot capture on " + name + ": " + errbuf;
  pcap_set_snaplen(h, options.snapLength);
  pcap_set_promisc(h, options.promiscuous ? 1 : 0);
  pcap_set_timeout(h, kBlockTimeoutMs);
  pcap_set_buffer_size(h, kBufferBytes);
  // Nanosecond times where the kernel gives them; microseconds are as good otherwise.
  pcap_set_tstamp_precision(h, PCAP_TSTAMP_PRECISION_NANO);
  const int rc = pcap_activate(h);
  if (rc < 0) {
    std::string why;
    switch (rc) {
      case PCAP_ERROR_NO_SUCH_DEVICE:
        why = "no interface " + name + " here (`ip link` lists them)";
        break;
      case PCAP_ERROR_PERM_DENIED:
      case PCAP_ERROR_PROMISC_PERM_DENIED:
        why = "capturing on " + name +
              " needs root (or the capabilities CAP_NET_RAW and CAP_NET_ADMIN): run it with sudo";
        break;
      case PCAP_ERROR_IFACE_NOT_UP:
        why = name + " is down: bring it up first (ip link set " + name + " up)";
        break;
      default:
        why = "cannot capture on " + name + ": " + pcap_geterr(h);
    }
    pcap_close(h);
    return why;
  }
  if (pcap_setnonblock(h, 1, errbuf) != 0) {
    pcap_close(h);
    return "cannot capture on " + name + ": " + errbuf;
  }
  *handle = h;
  return std::nullopt;
}

std::optional<std::string> Run(const Options& options, pcap_t* handle,
                               const volatile std::sig_atomic_t* stopRequested,
                               void (*readyLine)(const Result&), Result& r) {
  r = Result{};
  r.linkType = pcap_datalink(handle);
  Outputs o;
  o.result = &r;
  if (!options.savePath.empty()) {
    FILE* f = std::fopen(options.savePath.c_str(), "wb");
    if (f == nullptr) return options.savePath + ": " + ErrnoText(errno);
    std::setvbuf(f, nullptr, _IOFBF, kOutputBuffer);
    o.save = pcap_dump_fopen(handle, f);
    if (o.save == nullptr) {
      std::fclose(f);
      return options.savePath + ": " + pcap_geterr(handle);
    }
  }
  if (options.toStdout) {
    std::setvbuf(stdout, nullptr, _IOFBF, kOutputBuffer);
    o.stream = pcap_dump_fopen(handle, stdout);
    if (o.stream == nullptr) {
      if (o.save != nullptr) pcap_dump_close(o.save);
      return "standard output: " + std::string(pcap_geterr(handle));
    }
  }
  const auto started = std::chrono::steady_clock::now();
  auto lastFlush = started;
  int64_t flushed = 0;          // packets written when the outputs were last flushed
  bool ok = Flush(options, o);  // the file headers: a reader can start
  if (ok && readyLine != nullptr) readyLine(r);

  const int captureFd = pcap_get_selectable_fd(handle);
  std::optional<Stop> stop;
  while (ok && !stop) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (*stopRequested) {
      stop = Stop::Signal;
    } else if (options.packets > 0 && r.packets >= options.packets) {
      stop = Stop::Packets;
    } else if (options.seconds > 0 && elapsed >= options.seconds) {
      stop = Stop::Duration;
    }
    if (stop) break;
    int waitMs = kPollMs;
    if (options.seconds > 0) {
      waitMs = std::min(waitMs, static_cast<int>((options.seconds - elapsed) * 1000) + 1);
    }
    if (r.packets != flushed) {
      waitMs = std::min(waitMs, static_cast<int>(kStreamFlushEvery.count()));
    }
    pollfd fds[2] = {{captureFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const nfds_t nfds = options.stopAtStdinEnd ? 2 : 1;
    if (poll(fds, nfds, waitMs) < 0 && errno != EINTR) {
      r.error = "poll: " + ErrnoText(errno);
      break;
    }
    if (options.stopAtStdinEnd && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        StdinEnded()) {
      stop = Stop::StdinEnded;
    }
    ok = Dispatch(handle, options, o);
    const auto now = std::chrono::steady_clock::now();
    if (ok && r.packets != flushed && now - lastFlush >= kStreamFlushEvery) {
      ok = Flush(options, o);
      lastFlush = now;
      flushed = r.packets;
    }
  }
  r.stop = ok && stop ? *stop : Stop::Error;
  // What the kernel holds already was seen before the stop: it belongs to the capture.
  for (int round = 0; round < kDrainRounds && r.stop != Stop::Error && r.stop != Stop::Packets;
       ++round) {
    pollfd fd = {captureFd, POLLIN, 0};
    const int64_t before = r.packets;
    const bool readable = poll(&fd, 1, kDrainWaitMs) > 0;
    if (!Dispatch(handle, options, o)) r.stop = Stop::Error;
    if (!readable && r.packets == before) break;
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!Flush(options, o)) r.stop = Stop::Error;
  pcap_stat stats{};
  if (pcap_stats(handle, &stats) == 0) {
    r.kernelDropped = stats.ps_drop;
    r.interfaceDropped = stats.ps_ifdrop;
  }
  // The saved file is whole before the stream ends: a reader of the stream may take the file
  // once the stream has ended.
  if (o.save != nullptr) {
    const bool failed = std::ferror(pcap_dump_file(o.save)) != 0;
    const int e = errno;
    if (pcap_dump_flush(o.save) != 0 || failed) {
      if (r.error.empty()) r.error = "write " + options.savePath + ": " + ErrnoText(e);
      r.stop = Stop::Error;
    }
    pcap_dump_close(o.save);
    std::error_code ec;
    const auto size = std::filesystem::file_size(options.savePath, ec);
    r.savedBytes = ec ? 0 : static_cast<int64_t>(size);
  }
  if (o.stream != nullptr) pcap_dump_close(o.stream);  // closes standard output: the reader ends
  return std::nullopt;
}

std::string ReportText(const Options& options, const Result& r) {
  std::string s;
  auto line = [&s](const char* key, const std::string& value) {
    s += key;
    s += '=';
    for (char c : value) s += c == '\n' ? ' ' : c;
    s += '\n';
  };
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  line("interface", options.interface);
  line("link_type", std::to_string(r.linkType));
  line("packets", std::to_string(r.packets));
  line("frame_bytes", std::to_string(r.frameBytes));
  line("saved_file", options.savePath);
  line("saved_bytes", std::to_string(r.savedBytes));
  line("kernel_dropped", std::to_string(r.kernelDropped));
  line("interface_dropped", std::to_string(r.interfaceDropped));
  line("seconds", seconds);
  line("stopped_by", StopName(r.stop));
  line("error", r.error);
  return s;
}

}  // namespace liveCapture
