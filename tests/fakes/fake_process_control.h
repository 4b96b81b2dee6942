// Process control that records its calls and returns what a test sets.
#pragma once

#include <string>
#include <vector>

#include "platform/process_control.h"

namespace privhelper::testing {

// Stands in for process control without touching a real process: kill and setpriority append their
// arguments to `calls` and return the preset result, while getpid answers `own_pid` unrecorded. A
// kill has no third number, so `c` is 0 there.
struct ProcessCall {
  std::string name;
  int a = 0, b = 0, c = 0;
  bool operator==(const ProcessCall&) const = default;
};

class FakeProcessControl final : public ProcessControl {
 public:
  int kill(int pid, int signal) override {
    calls.push_back({"kill", pid, signal, 0});
    return kill_result;
  }
  int setpriority(int which, int who, int priority) override {
    calls.push_back({"setpriority", which, who, priority});
    return setpriority_result;
  }
  int getpid() override { return own_pid; }

  std::vector<ProcessCall> calls;
  int kill_result = 0;
  int setpriority_result = 0;
  int own_pid = 4242;
};

}  // namespace privhelper::testing
