// Pauses, behind an interface so that tests never wait.
#pragma once

#include <cstdint>

namespace privhelper {

class Clock {
 public:
  virtual ~Clock() = default;
  // Suspends the calling thread for at least `microseconds`.
  virtual void usleep(std::uint32_t microseconds) = 0;
};

}  // namespace privhelper
