#pragma once

#include "platform/clock.h"

namespace privhelper::linux_platform {

class LinuxClock final : public Clock {
 public:
  // Sleeps the whole time, resuming after a signal.
  void usleep(std::uint32_t microseconds) override;
};

}  // namespace privhelper::linux_platform
