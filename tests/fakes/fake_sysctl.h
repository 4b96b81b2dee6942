// A scripted sysctl: one value to read, a status for writes, every call recorded.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysctl.h"

namespace privhelper::testing {

struct SysctlCall {
  std::string name;
  std::optional<std::size_t> old_room;   // the room offered for reading, when reading
  std::optional<std::int32_t> new_value;  // the value written, when writing
  std::size_t new_length = 0;
  bool operator==(const SysctlCall&) const = default;
};

class FakeSysctl final : public Sysctl {
 public:
  int sysctlbyname(std::string_view name, void* oldp, std::size_t* oldlenp, const void* newp,
                   std::size_t newlen) override {
    SysctlCall call{std::string(name), std::nullopt, std::nullopt, newlen};
    if (oldp != nullptr && oldlenp != nullptr) call.old_room = *oldlenp;
    if (newp != nullptr && newlen == sizeof(std::int32_t)) {
      std::int32_t value = 0;
      std::memcpy(&value, newp, sizeof value);
      call.new_value = value;
    }
    calls.push_back(call);
    if (error_value != 0) {
      errno = error_value;
      return -1;
    }
    if (oldp != nullptr && oldlenp != nullptr) {
      std::memcpy(oldp, &read_value, sizeof read_value);
      *oldlenp = sizeof read_value;
    }
    return 0;
  }

  std::int32_t read_value = 0;
  int error_value = 0;  // errno of every call; 0 = success
  std::vector<SysctlCall> calls;
};

}  // namespace privhelper::testing
