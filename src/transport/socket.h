// Unix stream sockets as the daemon and its clients both use them: an address, a
// connect, and a wait for readiness against a deadline.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <optional>
#include <string_view>

#include "base/fd.h"

namespace privhelper {

using Deadline = std::chrono::steady_clock::time_point;

// A filesystem socket address; false when the path is empty or too long for it.
bool MakeUnixAddress(std::string_view path, sockaddr_un& address);

// A connected close-on-exec stream socket to `path`; invalid with errno set on failure.
UniqueFd ConnectUnix(std::string_view path);

// Waits until `fd` is ready for `events` (or has an error or hang-up). False when the
// deadline passes first (errno ETIMEDOUT) or poll fails; no deadline waits for good.
bool WaitFor(int fd, short events, std::optional<Deadline> deadline = std::nullopt);

// After a send or receive failed with EAGAIN: true when `fd` is non-blocking and became
// ready for `events`, so the call is worth making again. A blocking socket fails so only
// when its own SO_SNDTIMEO or SO_RCVTIMEO passed with no progress: false, errno
// ETIMEDOUT.
bool WaitAfterAgain(int fd, short events);

}  // namespace privhelper
