// A process runtime that records start-up effects and exits instead of exiting.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/runtime.h"

namespace privhelper::testing {

class FakeRuntime final : public ProcessRuntime {
 public:
  void sigaction_sigchld(void (*handler)(int)) override { child_handler = handler; }
  int waitpid_any_nohang() override {
    ++waitpid_calls;
    if (waitpid_results.empty()) return -1;
    const int pid = waitpid_results.front();
    waitpid_results.erase(waitpid_results.begin());
    return pid;
  }
  Timebase mach_timebase_info() override { return timebase; }
  void thread_policy_set(const TimeConstraintPolicy& policy) override { policies.push_back(policy); }
  void exit(int status) override {
    std::lock_guard hold(lock_);
    exits.push_back(status);
  }
  void pause_forever() override { ++pauses; }

  std::vector<int> exit_statuses() {
    std::lock_guard hold(lock_);
    return exits;
  }

  void (*child_handler)(int) = nullptr;
  std::vector<int> waitpid_results;
  int waitpid_calls = 0;
  Timebase timebase{1, 1};
  std::vector<TimeConstraintPolicy> policies;
  std::atomic<int> pauses{0};

 private:
  std::mutex lock_;
  std::vector<int> exits;
};

}  // namespace privhelper::testing
