#include "e2e/daemon_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/sys.h"

namespace privhelper::e2e {

DaemonProcess::DaemonProcess(std::string binary, std::string socket_path)
    : binary_(std::move(binary)), socket_path_(std::move(socket_path)) {
  char path[] = "/tmp/privhelper-e2e-log-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  log_path_ = path;
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_path_.c_str());
  ::unlink(socket_path_.c_str());
}

bool DaemonProcess::Start(bool fresh) {
  if (fresh) {
    const std::string dir = socket_path_.substr(0, socket_path_.rfind('/'));
    if (!privhelper::EnsureRootOnlyDirectory(dir)) return false;
    ::unlink(socket_path_.c_str());
  }
  int dead_end[2] = {-1, -1};
  if (closed_stderr_) {
    if (::pipe(dead_end) != 0) return false;
    ::close(dead_end[0]);
  }
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int log_fd = closed_stderr_ ? dead_end[1] : ::open(log_path_.c_str(), O_WRONLY | O_TRUNC);
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(log_fd, STDERR_FILENO);
    if (activation_fd_ >= 0) {
      if (activation_fd_ == 3) {
        ::fcntl(3, F_SETFD, 0);
      } else {
        ::dup2(activation_fd_, 3);
      }
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
    }
    // As a service manager would: default signal handling, and nothing of the test
    // runner's descriptors leaks in.
    ::signal(SIGPIPE, SIG_DFL);
    ::close_range(activation_fd_ >= 0 ? 4 : 3, ~0u, 0);
    if (inherit_extra_) {
      const int dev_null = ::open("/dev/null", O_RDONLY);
      int pipe_fds[2];
      if (dev_null < 0 || ::pipe(pipe_fds) != 0 || ::dup2(dev_null, 10) != 10 ||
          ::dup2(pipe_fds[1], 251) != 251) {
        ::_exit(126);
      }
      ::close_range(3, 9, 0);
    }
    // tests/units/confined_commands.sh starts every daemon under the service unit's
    // restrictions: this shell prefix ends by exec'ing the daemon, so its pid stays.
    std::vector<char*> argv{binary_.data()};
    for (std::string& argument : arguments_) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (const char* confine = ::getenv("PRIVHELPER_E2E_CONFINE")) {
      const std::string line = std::string(confine) + " \"$0\" \"$@\"";
      std::vector<char*> shell{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(line.c_str())};
      shell.insert(shell.end(), argv.begin(), argv.end());
      ::execv("/bin/sh", shell.data());
    }
    ::execv(binary_.c_str(), argv.data());
    ::_exit(127);
  }
  if (closed_stderr_) ::close(dead_end[1]);
  return true;
}

bool DaemonProcess::StartWithClosedStderr() {
  closed_stderr_ = true;
  const bool started = Start();
  closed_stderr_ = false;
  return started;
}

bool DaemonProcess::StartWithInheritedDescriptors() {
  inherit_extra_ = true;
  const bool started = Start();
  inherit_extra_ = false;
  return started;
}

bool DaemonProcess::StartActivated(int listening_fd) {
  activation_fd_ = listening_fd;
  const bool started = Start(/*fresh=*/false);
  activation_fd_ = -1;
  return started;
}

bool DaemonProcess::WaitUp() {
  // Connecting to see whether it is up would register a peer (its end of stream is an
  // error event) and keep the daemon alive: wait for the log line instead, which
  // follows listen().
  bool up = false;
  PollUntil(
      [&] {
        up = Log().find("Configuring connection event handler for helper\n") != std::string::npos;
        return up || !Running();
      },
      std::chrono::seconds(10));
  return up;
}

std::optional<int> DaemonProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (reaped_ || pid_ <= 0) return std::nullopt;
  // The pidfd becomes readable when the process ends: no polling of waitpid.
  privhelper::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  if (!pidfd || !privhelper::WaitFor(pidfd.get(), POLLIN, std::chrono::steady_clock::now() + timeout)) {
    return std::nullopt;
  }
  int status = 0;
  if (privhelper::RetryEintr([&] { return ::waitpid(pid_, &status, 0); }) != pid_) return std::nullopt;
  reaped_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

bool DaemonProcess::Running() {
  if (reaped_) return false;
  return !WaitExit(std::chrono::milliseconds(0)).has_value();
}

std::string DaemonProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DaemonProcess::OwnLog() const { return SplitLog().own; }

std::vector<std::string> DaemonProcess::AuditLines() const { return SplitLog().audit; }

DaemonProcess::Split DaemonProcess::SplitLog() const {
  constexpr std::string_view kAuditMark = "privhelperd-audit: ";
  Split split;
  std::istringstream lines(Log());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kAuditMark)) {
      split.audit.push_back(line.substr(kAuditMark.size()));
    } else {
      split.own += line + "\n";
    }
  }
  return split;
}

std::unique_ptr<client::DaemonConnection> DaemonProcess::Connect() {
  std::string error;
  return client::DaemonConnection::Connect(socket_path_, error);
}

int ConnectRaw(const std::string& socket_path) {
  return privhelper::ConnectUnix(socket_path).release();
}

bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

}  // namespace privhelper::e2e
