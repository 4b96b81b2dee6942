// Child processes made with clone3. A child a command waits for comes with a pidfd and
// is waited on through it: when the child-exit reaper collects it first the wait
// reports that no such child exists, which counts as its end, and a pid reused by a
// later child can never be waited for by mistake. (A child cannot be hidden from the
// reaper: exec gives every child the child-exit signal back.)
#pragma once

#include <string>
#include <vector>

#include "platform/spawning.h"

namespace privhelper::linux_platform {

// The paths tried for `file`, as execvp looks it up: itself when it holds a slash,
// otherwise each entry of `search_path` (null: "/bin:/usr/bin") joined with it, an
// empty entry standing for the working directory. None for an empty name.
std::vector<std::string> ExecCandidates(const std::string& file, const char* search_path);

class LinuxSpawning final : public Spawning {
 public:
  int pipe(int fds[2]) override;
  int close(int fd) override;
  int fork_execv(const std::string& path, const std::vector<std::string>& argv, int stdout_fd,
                 int close_fd) override;
  void pthread_sigmask_block_sigchld(SignalMask& previous) override;
  void pthread_sigmask_setmask(const SignalMask& mask) override;
  WaitableChild fork_execvp(const std::string& file, const std::vector<std::string>& argv,
                            const SignalMask& child_mask) override;
  void waitpid(WaitableChild& child) override;
  int access(const std::string& path) override;
  int unlink(const std::string& path) override;
  int system(const std::string& command_line) override;
};

}  // namespace privhelper::linux_platform
