// Process-wide effects of start-up and shutdown: signals, children, thread policy, exit.
#pragma once

#include <cstdint>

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

class ProcessRuntime {
 public:
  virtual ~ProcessRuntime() = default;
  // Installs `handler` for the child-exit signal: empty mask, no flags.
  virtual void sigaction_sigchld(void (*handler)(int)) = 0;
  // Collects one ended child without blocking: its pid, 0 when none has ended, -1 when
  // there is no child. Safe in signal context.
  virtual int waitpid_any_nohang() = 0;
  virtual Timebase mach_timebase_info() = 0;
  // Applies the policy to the calling (main) thread.
  virtual void thread_policy_set(const TimeConstraintPolicy& policy) = 0;
  // Ends the process normally: exit-time teardown runs.
  virtual void exit(int status) = 0;
  // Blocks the calling thread for good; used by a thread that loses the race to exit.
  virtual void pause_forever() = 0;
};

}  // namespace privhelper
