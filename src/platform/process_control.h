// Signals and scheduling priority of processes.
#pragma once

namespace privhelper {

inline constexpr int PRIO_PROCESS_WHICH = 0;

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // 0 when the signal was sent, -1 with errno set otherwise.
  virtual int kill(int pid, int signal) = 0;
  // 0 when the priority was set, -1 otherwise. Every thread of the process is set, so a
  // failure may have several causes: errno is left as the last one left it, not chosen.
  virtual int setpriority(int which, int who, int priority) = 0;
  virtual int getpid() = 0;
};

}  // namespace privhelper
