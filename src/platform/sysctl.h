// Named kernel values.
#pragma once

#include <cstddef>
#include <string_view>

namespace privhelper {

class Sysctl {
 public:
  virtual ~Sysctl() = default;
  // Reads the value into `oldp` when it is given (`*oldlenp` bytes of room on entry,
  // the size on return), then writes `newp` (`newlen` bytes) when it is given.
  // 0 on success; -1 with errno set to say why.
  virtual int sysctlbyname(std::string_view name, void* oldp, std::size_t* oldlenp,
                           const void* newp, std::size_t newlen) = 0;
};

}  // namespace privhelper
