#include "client/process_list.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

#include "base/parse.h"

namespace privhelper::client {

std::optional<std::vector<std::int32_t>> ListProcessIds(std::string& error) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) {
    error = std::string("/proc: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::int32_t> pids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<std::int32_t> pid = ParseInteger<std::int32_t>(entry->d_name);
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

}  // namespace privhelper::client
