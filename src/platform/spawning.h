// Starting other programs as root: pipes, child processes and their waits, and the
// file tests and shell runs of the legacy removal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/signal_mask.h"

namespace privhelper {


// A child that a command waits for itself; `handle` is the platform's hold on that one
// process, so its wait can never pick up another child that got the same pid.
struct WaitableChild {
  int pid = -1;
  int handle = -1;
  bool created() const { return pid > 0; }
};

class Spawning {
 public:
  virtual ~Spawning() = default;

  // A new pipe, read end in fds[0], write end in fds[1], both close-on-exec.
  // 0, or -1 when it cannot be created.
  virtual int pipe(int fds[2]) = 0;
  virtual int close(int fd) = 0;

  // fork; in the child dup2(stdout_fd, 1), close(close_fd) and execv(path, argv), or an
  // immediate exit with a non-zero status. The child's end raises the child-exit
  // signal and is collected by the reaper. The child's pid, or -1 when none exists.
  virtual int fork_execv(const std::string& path, const std::vector<std::string>& argv,
                         int stdout_fd, int close_fd) = 0;

  // Blocks the child-exit signal in the calling thread; the mask it had into `previous`.
  virtual void pthread_sigmask_block_sigchld(SignalMask& previous) = 0;
  // Gives the calling thread `mask`.
  virtual void pthread_sigmask_setmask(const SignalMask& mask) = 0;

  // fork; in the child set `child_mask` and execvp(file, argv): a name without a slash
  // is looked up along the command search path, and a file the system will not start
  // because it is not in an executable format is run by /bin/sh with its path followed
  // by argv[1...]; a file it may not execute (no execute bit, noexec mount) is never
  // run. When nothing can be started the child exits non-zero.
  // Wait for it with `waitpid`, also when the reaper may collect it first.
  virtual WaitableChild fork_execvp(const std::string& file, const std::vector<std::string>& argv,
                                    const SignalMask& child_mask) = 0;
  // Waits until that child has ended, resuming after signals; a child already
  // collected by another wait counts as ended. Lets go of the handle.
  virtual void waitpid(WaitableChild& child) = 0;

  // access(path, F_OK): 0 when the path exists, -1 otherwise.
  virtual int access(const std::string& path) = 0;
  // 0 when deleted, -1 otherwise.
  virtual int unlink(const std::string& path) = 0;
  // Runs the line through /bin/sh -c and waits for it with the child-exit signal
  // blocked in the calling thread. The wait status, or -1 when no shell was started.
  virtual int system(const std::string& command_line) = 0;
};

}  // namespace privhelper
