#include "platform/linux/clock_linux.h"

#include <time.h>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {

void LinuxClock::usleep(std::uint32_t microseconds) {
  timespec remaining{static_cast<time_t>(microseconds / 1000000),
                     static_cast<long>(microseconds % 1000000) * 1000};
  RetryEintr([&] { return ::nanosleep(&remaining, &remaining); });
}

}  // namespace privhelper::linux_platform
