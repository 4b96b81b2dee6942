// The kernel's one-letter scheduling state of a process, as /proc/PID/stat gives it.
// ps decorates it ("SN" under nice, "Ss" for a session leader): tests wait on this
// letter instead, so neither nice nor a sanitizer changes what they see.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace privhelper::testing {

// 'S', 'R', 'Z' ...; '\0' when the process is gone or its record unreadable.
inline char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat", std::ios::binary);
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  // The name may hold ") ", so the state follows the last one.
  const std::size_t close = stat.rfind(") ");
  return close == std::string::npos || close + 2 >= stat.size() ? '\0' : stat[close + 2];
}

}  // namespace privhelper::testing
