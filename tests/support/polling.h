// Waiting in tests: a condition polled against a deadline, and a descriptor read to its
// end. Never a bare sleep.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace privhelper::testing {

// Checks `condition` until it holds or `timeout` has passed; its last result.
template <typename Condition>
bool PollUntil(Condition&& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Short, so a condition is seen soon after it holds, yet no core spins for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Everything up to end of file; nothing when the end does not come in time or the
// read fails.
inline std::optional<std::string> ReadToEnd(
    int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace privhelper::testing
