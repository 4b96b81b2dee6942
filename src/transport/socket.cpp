#include "transport/socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace privhelper {

bool MakeUnixAddress(std::string_view path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

UniqueFd ConnectUnix(std::string_view path) {
  sockaddr_un address;
  if (!MakeUnixAddress(path, address)) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  // A Unix connect that a signal interrupts is not left half-done, so it may be repeated.
  if (RetryEintr([&] {
        return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
      }) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool WaitFor(int fd, short events, std::optional<Deadline> deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      timeout_ms = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
    }
    const int rc = ::poll(&entry, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

bool WaitAfterAgain(int fd, short events) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
    errno = ETIMEDOUT;
    return false;
  }
  return WaitFor(fd, events);
}

}  // namespace privhelper
