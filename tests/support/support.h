// Test support, shared by every test program (library testsupport, namespace testsupport).
//
// Running programs
//   Command, BinaryCommand  what to start: argv, directory, TZ; or the built analyser with args
//   Process                 a started program, its output collected while it runs
//   Run, RunBinary          start, wait (killed at the timeout), then status and output
// Reading the log
//   MaskTimes               times replaced by T, as in the stored logs (data/checkpoint/*.log)
//   InfoLine, StartLines, StartMessages   expected lines in that form; SplitLines
//   LogCapture              the logger's output in this process, while the capture lives
// Files and packets
//   TempDir, MakeTempDir, WriteFile, ReadFile, Exists, InstallTestModel (the neutral model)
//   WritePcap with PcapRecord; EthIPv4Tcp, EthIPv4Udp, EthArp (other frames: craft.h)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// --- running programs ----------------------------------------------------------------

// A program to start. Standard input is /dev/null; standard output and error are collected.
struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it holds a slash
  std::string cwd = {};           // empty: the test's own directory
  std::string tz = {};            // empty: TZ as the test has it; otherwise TZ=tz
};

// The flowanalyzer binary with args, started in cwd with TZ=tz (TZ unchanged when empty).
Command BinaryCommand(const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& tz = "UTC");

// A program running while the test goes on (a thread collects its output); the destructor
// kills it if it still runs.
class Process {
 public:
  explicit Process(const Command& command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return pid_ > 0; }  // otherwise Err() says why not
  std::string Out() const;
  std::string Err() const;
  // Waits until the standard error satisfies pred (or holds fragment), the program closed
  // its output, or the timeout.
  bool WaitForErr(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout);
  bool WaitForErrLine(const std::string& fragment, std::chrono::milliseconds timeout);
  bool Running();
  // Processor time (user and system) the program has used so far, in seconds.
  std::optional<double> CpuSeconds() const;
  // The exit status (128 + signal when killed), or nothing when still running at the timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Kill();  // SIGKILL

 private:
  void Collect(int outFd, int errFd);
  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool streamsClosed_ = false;
  std::thread reader_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal; -1 when it could not start (err says why)
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs command to its end, killing it after timeoutSeconds.
RunResult Run(const Command& command, int timeoutSeconds = 120);
// Run(BinaryCommand(args, cwd, tz), timeoutSeconds).
RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& tz = "UTC", int timeoutSeconds = 120);

// --- reading the log -----------------------------------------------------------------

// The log with its times masked, line by line: a levelled line's leading time="<RFC 3339 at
// whole seconds, UTC>" becomes time=T, the plain fatal line's leading "YYYY/MM/DD HH:MM:SS"
// becomes FATAL T. Other lines, and times in another form or zone, stay as they are (and so
// fail the comparison); RunBinary and BinaryCommand set TZ=UTC by default for this.
//   time="2023-11-14T22:13:20Z" level=info msg="Start Main method"  ->  time=T level=info ...
//   2023/11/14 22:13:20 unknown file format                          ->  FATAL T unknown ...
std::string MaskTimes(const std::string& log);

// A masked info line: time=T level=info msg="<message>" and a line feed (the message as the
// log quotes it: text with blanks and no character that needs escaping).
std::string InfoLine(const std::string& message);

// The messages every run logs first: the mode, the target as logged, "Start Main method" and
// the kind of capture ("Analyzing offline pcap files." or "Live capture of packets.", which a
// failed probe of the local address never reaches). StartLines: them as InfoLines.
std::vector<std::string> StartMessages(int64_t target, bool live = false);
std::string StartLines(int64_t target, bool live = false);

std::vector<std::string> SplitLines(const std::string& text);  // without the line feeds

// Sends the logger's lines to a temporary file for its lifetime (standard error again
// afterwards), in the terminal layout or not (that choice stays after it).
class LogCapture {
 public:
  explicit LogCapture(bool terminal = false);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;  // all written so far, as written
  std::string Take();        // what was written since the last Take, as written
  // Text() in lines, masked as MaskTimes does but in this process's own time zone.
  std::vector<std::string> Lines() const;

 private:
  int fd_ = -1;
  size_t taken_ = 0;
};

// --- files and packets ---------------------------------------------------------------

// A fresh empty directory under the system's temporary directory, removed with everything in
// it when the object goes, unless the running test has failed by then: then it stays and its
// path is printed ("kept for the failure: <path>"), to look at what the test left.
class TempDir {
 public:
  TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path of a TempDir that lasts as long as the running test (or, made outside any test,
// as the test program), for helpers that hand the directory around: removed when the test
// passed, kept and its path printed when it failed.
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

}  // namespace testsupport
