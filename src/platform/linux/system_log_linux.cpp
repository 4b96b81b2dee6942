/*
 * Finds out by trial connects whether syslog listens, then sends each line to syslog, to the given
 * descriptor, or to both.
 */
#include "platform/linux/system_log_linux.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace privhelper::linux_platform {

static_assert(LOG_NOTICE_PRIORITY == LOG_NOTICE);

bool SyslogListensAt(const std::string& path) {
  sockaddr_un address{};
  // One byte of sun_path is kept for the NUL that the zeroed address supplies: where it holds 108
  // bytes, a path of 107 passes and one of 108 does not.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // syslog(3) tries a datagram socket first, then a stream one.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

SyslogLog::SyslogLog(bool also_stderr, const std::string& log_socket, int stderr_fd)
    : to_syslog_(SyslogListensAt(log_socket)),
      to_stderr_(also_stderr || !to_syslog_),
      stderr_fd_(stderr_fd) {}

void SyslogLog::syslog(int priority, std::string_view message) {
  // The view need not end in a NUL, which %s relies on; passing the message as an argument keeps
  // its percent signs plain text.
  const std::string text(message);
  if (to_syslog_) ::syslog(priority, "%s", text.c_str());
  if (to_stderr_) {
    // One write per line, so lines of concurrent threads never interleave.
    const std::string with_newline = text + "\n";
    (void)!::write(stderr_fd_, with_newline.data(), with_newline.size());
  }
}

}  // namespace privhelper::linux_platform
