/*
 * Wraps the file, socket and polling calls that the Linux code shares. Reads, writes, opens and
 * connects repeat through RetryEintr when a signal interrupts them, while WaitFor loops by itself
 * to recompute the time left. Opened descriptors go straight into a UniqueFd, so early returns
 * close them. Directory checks work on an open descriptor rather than a name, so what was checked
 * is also what gets changed.
 */
#include "platform/linux/sys.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace privhelper::linux_platform {

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> FindKeyValue(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  ForEachKeyValue(text, [&](std::string_view line_key, std::string_view value) {
    // Returning false once a value is found ends the walk, so the first of duplicate keys wins.
    if (line_key == key) found = value;
    return !found.has_value();
  });
  return found;
}

UniqueFd OpenAt(int dir, const char* path, int flags) {
  return UniqueFd(RetryEintr([&] { return ::openat(dir, path, flags | O_CLOEXEC); }));
}

ssize_t ReadAll(int fd, char* buffer, std::size_t capacity) {
  std::size_t total = 0;
  while (total < capacity) {
    const ssize_t n = RetryEintr([&] { return ::read(fd, buffer + total, capacity - total); });
    if (n < 0) return -1;
    // A short read does not mean the end; only a read of 0 does, so pieces are gathered until
    // then.
    if (n == 0) break;
    total += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

ssize_t ReadFileAt(int dir, const char* path, char* buffer, std::size_t capacity) {
  UniqueFd fd = OpenAt(dir, path, O_RDONLY);
  if (!fd) return -1;
  return ReadAll(fd.get(), buffer, capacity);
}

ssize_t ReadRecordAt(int dir, const char* path, char* buffer, std::size_t capacity) {
  UniqueFd fd = OpenAt(dir, path, O_RDONLY);
  if (!fd) return -1;
  return RetryEintr([&] { return ::read(fd.get(), buffer, capacity); });
}

bool ReadFileAt(int dir, const char* path, std::string& out) {
  out.clear();
  UniqueFd fd = OpenAt(dir, path, O_RDONLY);
  if (!fd) return false;
  char chunk[4096];
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = RetryEintr([&] { return ::write(fd, p, size); });
    if (n < 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool MakeUnixAddress(std::string_view path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  // The zeroed byte after the path must remain as its terminator: with the 108-byte sun_path of
  // Linux, 107 characters are the longest accepted.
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

bool IsRootOnlyDirectory(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool EnsureRootOnlyDirectory(const std::string& path) {
  // An entry that already exists is no failure yet; the checks below decide whether it will do.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  UniqueFd dir = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return false;
  // Ownership is tested before fchmod, so another owner's directory is refused with its mode
  // unchanged.
  if (st.st_uid != 0) {
    errno = EPERM;
    return false;
  }
  // The umask may have cut mkdir's mode, and an existing directory may have any mode, so it is set
  // explicitly.
  if (::fchmod(dir.get(), 0755) != 0) return false;
  return IsRootOnlyDirectory(dir.get());
}

bool WaitFor(int fd, short events, std::optional<Deadline> deadline) {
  pollfd entry{fd, events, 0};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounding up turns 0.3 ms left into 1, not 0, so poll does not give up just before the
      // deadline. A deadline already past is clamped to 0, which still reports a descriptor that
      // is ready.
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

}  // namespace privhelper::linux_platform
