/*
 * Runs a program as a child process and collects what it prints. The constructor spawns the child
 * with one pipe each for standard output and standard error, and a reader thread appends what
 * arrives to two buffers behind a mutex, waking waiters after each round and when both streams
 * have ended. WaitExit gets the exit status through Running, and the destructor kills and reaps a
 * child whose status was not collected. These calls use pid_ and status_ without the lock, so they
 * belong on one thread.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/support.h"

extern char** environ;

namespace testsupport {

namespace {

// The pointers reach into store's own strings, so store must outlive the result and stay
// unchanged; the closing null marks the end for the spawn call.
std::vector<char*> Pointers(std::vector<std::string>& store) {
  std::vector<char*> p;
  for (auto& s : store) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gets 128 plus its number, as shells report it: SIGKILL, 9, gives
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Command BinaryCommand(const std::vector<std::string>& args, const std::string& cwd,
                      const std::string& tz) {
  Command c{{FLOWANALYZER_BINARY}, cwd, tz};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return c;
}

Process::Process(const Command& command) {
  if (command.argv.empty()) {
    err_ = "cannot run an empty command";
    return;
  }
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    err_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    err_ = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

  std::vector<std::string> argStore = command.argv;
  auto argv = Pointers(argStore);
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited TZ is dropped only when the command brings its own, so that the two don't stand
    // side by side.
    if (!command.tz.empty() && std::strncmp(*e, "TZ=", 3) == 0) continue;
    envStore.emplace_back(*e);
  }
  if (!command.tz.empty()) envStore.push_back("TZ=" + command.tz);
  auto envp = Pointers(envStore);

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or the reader would not see the end of the streams after the
  // child exits.
  close(outPipe[1]);
  close(errPipe[1]);
  // posix_spawnp returns its error number rather than setting errno.
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    err_ = "cannot run " + command.argv[0] + ": " + std::strerror(rc);
    return;
  }
  pid_ = pid;
  reader_ = std::thread(&Process::Collect, this, outPipe[0], errPipe[0]);
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void Process::Collect(int outFd, int errFd) {
  bool outOpen = true;
  bool errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    // poll skips an entry whose descriptor is -1, so a stream that has ended no longer wakes the
    // loop while the other is still open.
    pollfd fds[2] = {{outOpen ? outFd : -1, POLLIN, 0}, {errOpen ? errFd : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      std::lock_guard<std::mutex> lock(mu_);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      }
    }
    cv_.notify_all();
  }
  close(outFd);
  close(errFd);
  std::lock_guard<std::mutex> lock(mu_);
  streamsClosed_ = true;
  cv_.notify_all();
}

std::string Process::Out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Process::WaitForErr(const std::function<bool(const std::string&)>& pred,
                         std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait also ends when the streams close, so pred is asked again to tell a match from an end
  // without one. It runs with mu_ held and must not call Out or Err.
  return cv_.wait_for(lock, timeout, [&] { return pred(err_) || streamsClosed_; }) && pred(err_);
}

bool Process::WaitForErrLine(const std::string& fragment, std::chrono::milliseconds timeout) {
  return WaitForErr([&](const std::string& err) { return err.find(fragment) != std::string::npos; },
                    timeout);
}

bool Process::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = DecodeStatus(status);
    return false;
  }
  return true;
}

std::optional<double> Process::CpuSeconds() const {
  if (pid_ <= 0 || status_) return std::nullopt;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid_) + "/stat");
  // Fields after the command name (which is in parentheses): state is field 3, utime 14,
  // stime 15.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  // Skipping the parenthesis and the space lands on field 3, so fields[0] is the state, fields[11]
  // is utime and fields[12] is stime. With 100 ticks a second, 150 and 50 ticks give 2.0.
  size_t pos = close + 2;
  while (pos < stat.size() && fields.size() < 13) {
    const size_t space = stat.find(' ', pos);
    fields.push_back(stat.substr(pos, space - pos));
    if (space == std::string::npos) break;
    pos = space + 1;
  }
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  {
    // The streams close when the program ends (unless it handed them on); until then there
    // is nothing to poll for.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return streamsClosed_; });
  }
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Joining the reader makes Out and Err complete before the status is returned.
  if (reader_.joinable()) reader_.join();
  return status_;
}

void Process::Kill() {
  if (pid_ > 0 && !status_) kill(pid_, SIGKILL);
}

RunResult Run(const Command& command, int timeoutSeconds) {
  Process p(command);
  RunResult r;
  if (p.Started()) {
    std::optional<int> status = p.WaitExit(std::chrono::seconds(timeoutSeconds));
    // After a timeout the child is killed and waited for again, which normally gives 137; -1
    // stands for no status even then.
    if (!status) {
      p.Kill();
      status = p.WaitExit(std::chrono::seconds(10));
    }
    r.status = status.value_or(-1);
  }
  r.out = p.Out();
  r.err = p.Err();
  return r;
}

RunResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& tz, int timeoutSeconds) {
  return Run(BinaryCommand(args, cwd, tz), timeoutSeconds);
}

}  // namespace testsupport
