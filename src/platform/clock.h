// Pauses, behind an interface so that tests never wait.
#pragma once

#include <cstdint>

namespace privhelper {

class Clock {
 public:
  virtual ~Clock() = default;
  // Suspends the calling thread for at least `usec` microseconds. Unlike the bare call
  // it resumes after a signal handler ran, so it always returns 0.
  virtual int usleep(std::uint32_t usec) = 0;
};

}  // namespace privhelper
