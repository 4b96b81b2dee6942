// Descriptors: the one owning type, EINTR retry, whole-file reads relative to a
// directory descriptor, and the root-only directory check. The base floor: it depends on nothing of this project.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include <privhelper/unique_fd.h>

namespace privhelper {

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

// True when `dir` is a directory owned by root that nobody else may write to: what a
// root process may create or remove files in by name without being redirected.
bool IsRootOnlyDirectory(int dir);

// Makes `path` such a directory (mode 0755) unless it is one already; a symlink or a
// directory of another owner is refused, never adjusted. False with errno set.
bool EnsureRootOnlyDirectory(const std::string& path);

}  // namespace privhelper
