// A daemon watched from outside, for the stress programs: its descriptors, threads,
// memory and children as /proc shows them.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/text_files.h"

namespace privhelper::stress {

struct Usage {
  long fds = 0;
  long threads = 0;
  long rss_kib = 0;
  long hwm_kib = 0;
  long children = 0;
  long zombies = 0;
};

inline long StatusField(const std::string& status, const char* name) {
  const std::size_t at = status.find(std::string(name) + ":");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + std::strlen(name) + 1, nullptr, 10);
}

inline Usage Measure(pid_t pid, bool with_children) {
  Usage u;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(dir + "/fd", error); !error && it != std::filesystem::directory_iterator();
       it.increment(error)) {
    ++u.fds;
  }
  const std::string status = testing::ReadFile(dir + "/status");
  u.threads = StatusField(status, "Threads");
  u.rss_kib = StatusField(status, "VmRSS");
  u.hwm_kib = StatusField(status, "VmHWM");
  if (with_children) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = testing::ReadFile(entry.path().string() + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size()) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid != pid) continue;
      ++u.children;
      if (state == 'Z') ++u.zombies;
    }
  }
  return u;
}

}  // namespace privhelper::stress
