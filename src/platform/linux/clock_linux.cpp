/*
 * Sleeps for a number of microseconds with nanosleep, resuming after signals.
 */
#include "platform/linux/clock_linux.h"

#include <time.h>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {

int LinuxClock::usleep(std::uint32_t usec) {
  timespec remaining{static_cast<time_t>(usec / 1000000), static_cast<long>(usec % 1000000) * 1000};
  // nanosleep writes the unslept time back, so a retry sleeps only the rest.
  RetryEintr([&] { return ::nanosleep(&remaining, &remaining); });
  return 0;
}

}  // namespace privhelper::linux_platform
