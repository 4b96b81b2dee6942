/*
 * Connects a client's stream socket, waits for input up to a deadline, and half-closes or closes
 * it. The descriptor ConnectUnixSocket returns is the caller's to close; on -1, `error` says why.
 */
#include "platform/linux/client_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace privhelper::linux_platform {

int ConnectUnixSocket(const std::string& path, std::string& error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte must stay for the terminating zero that the zeroed address supplies: with Linux's
  // 108-byte sun_path, 107 bytes fit.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    error = "the path is empty or longer than " + std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return -1;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WaitReadable(int fd, std::chrono::milliseconds timeout) {
  // A fixed deadline keeps signals from stretching the wait: interrupted 200 ms into 500, poll
  // goes on with about 300.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    const int rc = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    // Also true on a hang-up or error, which the next read then reports.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

void ShutdownWrite(int fd) { (void)::shutdown(fd, SHUT_WR); }

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace privhelper::linux_platform
