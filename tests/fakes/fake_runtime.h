// A process runtime that records start-up effects and exits instead of exiting.
#pragma once

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/runtime.h"

namespace privhelper::testing {

class FakeRuntime final : public ProcessRuntime {
 public:
  int sigaction(int signum, void (*handler)(int)) override {
    handled_signal = signum;
    child_handler = handler;
    return 0;
  }
  int waitpid(int pid, int* status, int options) override {
    ++waitpid_calls;
    if (pid != -1 || status != nullptr || options != WNOHANG_OPTIONS) ++unexpected_waitpid_calls;
    // The reaper must give the interrupted code its errno back.
    errno = ECHILD;
    if (waitpid_results.empty()) return -1;
    const int ended = waitpid_results.front();
    waitpid_results.erase(waitpid_results.begin());
    return ended;
  }
  kern_return_t mach_timebase_info(Timebase* info) override {
    *info = timebase;
    return kKernSuccess;
  }
  kern_return_t thread_policy_set(const TimeConstraintPolicy& policy) override {
    policies.push_back(policy);
    return kKernSuccess;
  }
  void exit(int status) override {
    std::lock_guard hold(lock_);
    exits.push_back(status);
  }
  // Unlike the real call it returns 0, which ends a wait for good: the test goes on.
  int pause() override {
    ++pauses;
    return 0;
  }

  std::vector<int> exit_statuses() {
    std::lock_guard hold(lock_);
    return exits;
  }

  int handled_signal = 0;
  void (*child_handler)(int) = nullptr;
  std::vector<int> waitpid_results;
  int waitpid_calls = 0;
  int unexpected_waitpid_calls = 0;
  Timebase timebase{1, 1};
  std::vector<TimeConstraintPolicy> policies;
  std::atomic<int> pauses{0};

 private:
  std::mutex lock_;
  std::vector<int> exits;
};

}  // namespace privhelper::testing
