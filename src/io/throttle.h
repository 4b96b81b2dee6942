// "throttle": the kernel's switch for throttling low-priority I/O.
#pragma once

#include <cstdint>

#include "platform/messaging.h"
#include "platform/sysctl.h"
#include "platform/system_log.h"

namespace privhelper {

inline constexpr const char* kThrottleSysctl = "debug.lowpri_throttle_enabled";

// Writes the value as received; a refusal is logged. True when the write succeeded.
bool ThrottleSwitch(Sysctl& sysctl, SystemLog& log, std::int32_t enable);

void HandleThrottle(Sysctl& sysctl, SystemLog& log, const Request& request,
                    Connection& reply_connection);

}  // namespace privhelper
