// Process-wide effects of start-up and shutdown: signals, children, thread policy, exit.
#pragma once

#include <cstdint>

#include "platform/kern_return.h"
#include "platform/signal_mask.h"

namespace privhelper {

struct Timebase {
  std::uint32_t numer = 1;
  std::uint32_t denom = 1;
};

struct TimeConstraintPolicy {
  std::uint32_t period = 0;
  std::uint32_t computation = 0;
  std::uint32_t constraint = 0;
  std::uint32_t preemptible = 0;
};

// waitpid's `options`: return at once when no child has ended.
inline constexpr int WNOHANG_OPTIONS = 1;

class ProcessRuntime {
 public:
  virtual ~ProcessRuntime() = default;
  // Installs `handler` for `signum` with an empty mask and no flags. 0, or -1 with errno
  // set.
  virtual int sigaction(int signum, void (*handler)(int)) = 0;
  // As waitpid(2): with pid -1 and WNOHANG_OPTIONS, collects one ended child without
  // blocking: its pid, 0 when none has ended, -1 with errno ECHILD when there is no
  // child. Safe in signal context; `status` may be null.
  virtual int waitpid(int pid, int* status, int options) = 0;
  virtual kern_return_t mach_timebase_info(Timebase* info) = 0;
  // Applies the time-constraint policy to the calling (main) thread.
  virtual kern_return_t thread_policy_set(const TimeConstraintPolicy& policy) = 0;
  // Ends the process normally: exit-time teardown runs.
  virtual void exit(int status) = 0;
  // Blocks the calling thread until a signal handler has run; then -1 with errno EINTR.
  virtual int pause() = 0;
};

}  // namespace privhelper
