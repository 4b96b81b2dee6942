/*
 * Reads and writes kernel integers by turning a dotted name into a path below the sys directory
 * opened at construction. Buffer sizes are checked first, then the request is answered from the
 * stored thread type or from a file. Failures leave through Fail as -1 with errno set. When a
 * request both reads and writes, the old value is fetched first, so the caller gets what the write
 * replaces.
 */
#include "platform/linux/sysctl_linux.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace privhelper::linux_platform {
namespace {

int Fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

std::string SysctlPath(std::string_view name) {
  std::string path;
  while (true) {
    const std::size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    // An empty first part would make the path absolute, and ".." would climb out of the directory;
    // "a..b" is refused for its empty middle part.
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return {};
    }
    path.append(part);
    if (dot == std::string_view::npos) return path;
    path.push_back('/');
    name.remove_prefix(dot + 1);
  }
}

LinuxSysctl::LinuxSysctl(const std::string& proc_root, std::int32_t cputhreadtype)
    : sys_dir_(OpenAt(AT_FDCWD, (proc_root + "/sys").c_str(), O_RDONLY | O_DIRECTORY)),
      cputhreadtype_(cputhreadtype) {}

int LinuxSysctl::sysctlbyname(std::string_view name, void* oldp, std::size_t* oldlenp,
                              const void* newp, std::size_t newlen) {
  const bool read = oldlenp != nullptr;
  const bool write = newp != nullptr;
  if (read && oldp != nullptr && *oldlenp < sizeof(std::int32_t)) return Fail(ENOMEM);
  if (write && newlen != sizeof(std::int32_t)) return Fail(EINVAL);

  if (name == "hw.cputhreadtype") {
    if (write) return Fail(EPERM);
    if (read && oldp != nullptr) std::memcpy(oldp, &cputhreadtype_, sizeof cputhreadtype_);
    if (read) *oldlenp = sizeof cputhreadtype_;
    return 0;
  }

  const std::string path = SysctlPath(name);
  // A directory that could not be opened at construction shows up here, as ENOENT for every
  // file-backed name.
  if (path.empty() || !sys_dir_) return Fail(ENOENT);
  if (read) {
    char text[32];
    const ssize_t n = ReadFileAt(sys_dir_.get(), path.c_str(), text, sizeof text);
    if (n < 0) return Fail(errno);
    const auto value =
        ParseInteger<std::int32_t>(TrimLineEnd(std::string_view(text, static_cast<std::size_t>(n))));
    if (!value) return Fail(EINVAL);
    if (oldp != nullptr) std::memcpy(oldp, &*value, sizeof *value);
    *oldlenp = sizeof *value;
  }
  if (write) {
    std::int32_t value = 0;
    std::memcpy(&value, newp, sizeof value);
    // The longest value, -2147483648, takes 11 characters, so 13 bytes hold it with newline and
    // terminator.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d\n", value);
    const UniqueFd fd = OpenAt(sys_dir_.get(), path.c_str(), O_WRONLY);
    if (!fd) return Fail(errno);
    if (!WriteAll(fd.get(), text, static_cast<std::size_t>(length))) return Fail(errno);
  }
  return 0;
}

}  // namespace privhelper::linux_platform
