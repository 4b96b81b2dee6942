// Starts the daemon binary built with test settings and watches it from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/daemon_connection.h"
#include "support/polling.h"

namespace privhelper::e2e {

class DaemonProcess {
 public:
  DaemonProcess(std::string binary, std::string socket_path);
  ~DaemonProcess();  // kills and reaps the daemon if it still runs

  // Starts it; `fresh` first makes sure of the socket directory (root's, 0755) and
  // removes an old socket.
  bool Start(bool fresh = true);
  // Starts it with its standard error a pipe nobody reads: every log line it writes
  // there fails with EPIPE.
  bool StartWithClosedStderr();
  // Starts it the way systemd's socket activation does: `listening_fd` becomes its
  // descriptor 3, announced by LISTEN_FDS and LISTEN_PID.
  bool StartActivated(int listening_fd);
  // Starts it holding what a shell that started it by hand might leave open without
  // close-on-exec: /dev/null on descriptor 10 and a pipe's write end on 251.
  bool StartWithInheritedDescriptors();
  // Arguments for the next start (the program name excluded).
  void SetArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
  // Waits until it listens; false when it ended or did not come up in time.
  bool WaitUp();
  // The exit status once the process has ended within `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  pid_t pid() const { return pid_; }
  // Everything it wrote to standard error so far (its log lines).
  std::string Log() const;
  // Where no journal listens the audit trail's entries share standard error, each line
  // marked "privhelperd-audit: ": the log without them, and their texts.
  std::string OwnLog() const;
  std::vector<std::string> AuditLines() const;

  std::unique_ptr<client::DaemonConnection> Connect();
  const std::string& socket_path() const { return socket_path_; }
  const std::string& binary() const { return binary_; }

 private:
  struct Split {
    std::string own;
    std::vector<std::string> audit;
  };
  Split SplitLog() const;

  std::string binary_;
  std::string socket_path_;
  std::string log_path_;
  int activation_fd_ = -1;
  bool closed_stderr_ = false;
  bool inherit_extra_ = false;
  std::vector<std::string> arguments_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

using testing::PollUntil;

// A raw connected socket, for bytes no well-behaved client would send.
int ConnectRaw(const std::string& socket_path);
// True when the daemon closed the socket within `timeout` (end of stream or reset).
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout);

}  // namespace privhelper::e2e
