#pragma once

#include <unistd.h>

#include <string>

#include "platform/system_log.h"

namespace privhelper::linux_platform {

// syslog(3) with the default identity and facility where a syslog daemon listens on
// the log socket; standard error where none does (a container without one), since
// syslog(3) would drop every line there and systemd keeps a service's standard error.
// Decided once, at construction: a line goes to one place, or with `also_stderr` (tests,
// foreground runs) to syslog and standard error, never twice to standard error.
class SyslogLog final : public SystemLog {
 public:
  explicit SyslogLog(bool also_stderr, const std::string& log_socket = "/dev/log",
                     int stderr_fd = STDERR_FILENO);
  void syslog(int priority, std::string_view message) override;

  bool to_syslog() const { return to_syslog_; }
  bool to_stderr() const { return to_stderr_; }

 private:
  bool to_syslog_;
  bool to_stderr_;
  int stderr_fd_;
};

// Whether a syslog daemon takes lines at `path`: a datagram or stream connect succeeds.
bool SyslogListensAt(const std::string& path);

}  // namespace privhelper::linux_platform
