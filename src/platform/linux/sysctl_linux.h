// Named kernel values through /proc/sys: "a.b.c" is the file sys/a/b/c under the procfs
// root. "hw.cputhreadtype", which Linux has no file for, comes from the processor order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/linux/sys.h"
#include "platform/sysctl.h"

namespace privhelper::linux_platform {

// The file under /proc/sys for a name, or empty when the name cannot be one (an empty,
// "." or ".." part, a slash).
std::string SysctlPath(std::string_view name);

class LinuxSysctl final : public Sysctl {
 public:
  // `proc_root`: where procfs is mounted ("/proc", or a fixture tree).
  LinuxSysctl(const std::string& proc_root, std::int32_t cputhreadtype);

  // Whole 32-bit integers only: the value is read and written as decimal text.
  int sysctlbyname(std::string_view name, void* oldp, std::size_t* oldlenp, const void* newp,
                   std::size_t newlen) override;

 private:
  UniqueFd sys_dir_;
  std::int32_t cputhreadtype_;
};

}  // namespace privhelper::linux_platform
