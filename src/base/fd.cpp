#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace privhelper {

UniqueFd OpenAt(int dir, const char* path, int flags) {
  return UniqueFd(RetryEintr([&] { return ::openat(dir, path, flags | O_CLOEXEC); }));
}

ssize_t ReadAll(int fd, char* buffer, std::size_t capacity) {
  std::size_t total = 0;
  while (total < capacity) {
    const ssize_t n = RetryEintr([&] { return ::read(fd, buffer + total, capacity - total); });
    if (n < 0) return -1;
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

bool IsRootOnlyDirectory(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool EnsureRootOnlyDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  UniqueFd dir = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return false;
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return false;
  if (st.st_uid != 0) {
    errno = EPERM;
    return false;
  }
  if (::fchmod(dir.get(), 0755) != 0) return false;
  return IsRootOnlyDirectory(dir.get());
}

}  // namespace privhelper
