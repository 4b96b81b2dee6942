// The small toolbox every Linux reader and transport file uses: an owning descriptor,
// EINTR retry, whole-file reads relative to a directory descriptor, the integer parser
// and the "Key: value" line scanner of kernel text.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace privhelper::linux_platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Repeats a system call for as long as a signal interrupts it.
template <typename Call>
auto RetryEintr(Call call) {
  decltype(call()) rc;
  do {
    rc = call();
  } while (rc == -1 && errno == EINTR);
  return rc;
}

// openat with O_CLOEXEC always added. `dir` may be AT_FDCWD.
UniqueFd OpenAt(int dir, const char* path, int flags);

// Reads up to `capacity` bytes of the file `path` relative to `dir` into `buffer`, to
// its end or the capacity. Returns the count, or -1 with errno set. No allocation.
ssize_t ReadFileAt(int dir, const char* path, char* buffer, std::size_t capacity);

// One read of the file `path` relative to `dir`. The kernel's record files (/proc/PID
// stat, status, io, fdinfo; sysfs attributes) produce their whole text in the first
// read when the buffer holds it, so the usual second read that meets the end is saved.
// A result equal to `capacity` means the text may be cut. -1 with errno on failure.
ssize_t ReadRecordAt(int dir, const char* path, char* buffer, std::size_t capacity);

// Reads the whole file into `out` (replaced). False with errno set on failure.
bool ReadFileAt(int dir, const char* path, std::string& out);

// Reads from an open descriptor until its end or `capacity`; -1 with errno on failure.
ssize_t ReadAll(int fd, char* buffer, std::size_t capacity);

// Writes all of `data`; false with errno set on failure.
bool WriteAll(int fd, const void* data, std::size_t size);

// A filesystem socket address; false when the path is empty or too long for it.
bool MakeUnixAddress(std::string_view path, sockaddr_un& address);

// A connected close-on-exec stream socket to `path`; invalid with errno set on failure.
UniqueFd ConnectUnix(std::string_view path);

// True when `dir` is a directory owned by root that nobody else may write to: what a
// root process may create or remove files in by name without being redirected.
bool IsRootOnlyDirectory(int dir);

// Makes `path` such a directory (mode 0755) unless it is one already; a symlink or a
// directory of another owner is refused, never adjusted. False with errno set.
bool EnsureRootOnlyDirectory(const std::string& path);

// An integer written in `base` that is the whole of `text`: digits only, a leading '-'
// for signed types alone (never '+'), no blanks, in range of T. Leading zeros are
// taken. Callers trim what their source adds (see TrimLineEnd) before asking.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, int base = 10) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  T value{};
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value, base);
  if (text.empty() || error != std::errc() || end != last) return std::nullopt;
  return value;
}

// A sysfs or /proc attribute without the newline (and spaces) the kernel ends it with.
std::string_view TrimLineEnd(std::string_view text);

// Calls `visit(line)` for each line of `text`, without its '\n'; a last line without
// one counts, an empty text has none. A visitor that returns bool stops the walk with
// false.
template <typename Visit>
void ForEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if constexpr (std::is_same_v<decltype(visit(line)), bool>) {
      if (!visit(line)) return;
    } else {
      visit(line);
    }
  }
}

// Calls `visit(key, value)` for each "Key: value" line of /proc text (status, io,
// fdinfo, smaps): the key is what stands before the line's first ':', the value what
// follows it without its leading spaces and tabs. Lines without a ':' are passed over.
// A visitor that returns bool stops the walk with false.
template <typename Visit>
void ForEachKeyValue(std::string_view text, Visit visit) {
  ForEachLine(text, [&visit](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    if constexpr (std::is_same_v<decltype(visit(line, value)), bool>) {
      return visit(line.substr(0, colon), value);
    } else {
      visit(line.substr(0, colon), value);
      return true;
    }
  });
}

// The value of the first line whose key is `key`; nothing when no line has it.
std::optional<std::string_view> FindKeyValue(std::string_view text, std::string_view key);

using Deadline = std::chrono::steady_clock::time_point;

// Waits until `fd` is ready for `events` (or has an error or hang-up). False when the
// deadline passes first (errno ETIMEDOUT) or poll fails; no deadline waits for good.
bool WaitFor(int fd, short events, std::optional<Deadline> deadline = std::nullopt);

}  // namespace privhelper::linux_platform
