/*
 * Gathers the process ids shown in /proc by keeping the directory entries whose names are numbers,
 * in the order the directory gives them. When /proc cannot be opened, the result is nullopt and
 * `error` says why.
 */
#include "platform/linux/process_list.h"

#include <dirent.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace privhelper::linux_platform {

std::optional<std::vector<std::int32_t>> ListProcessIds(std::string& error) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    error = std::string("/proc: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::int32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    std::int32_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a positive number: "12" counts, "12ab" does not.
    if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace privhelper::linux_platform
