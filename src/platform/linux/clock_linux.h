/*
 * Declares the Linux version of the platform clock's microsecond sleep.
 */
#pragma once

#include "platform/clock.h"

namespace privhelper::linux_platform {

class LinuxClock final : public Clock {
 public:
  int usleep(std::uint32_t usec) override;
};

}  // namespace privhelper::linux_platform
