// Child processes made with clone3. A child a command waits for comes with a pidfd and
// is waited on through it: when the child-exit reaper collects it first the wait
// reports that no such child exists, which counts as its end, and a pid reused by a
// later child can never be waited for by mistake. (A child cannot be hidden from the
// reaper: exec gives every child the child-exit signal back.)
#pragma once

#include <string>
#include <vector>

#include "platform/child_processes.h"

namespace privhelper::linux_platform {

// The paths tried for `file`, as execvp looks it up: itself when it holds a slash,
// otherwise each entry of `search_path` (null: "/bin:/usr/bin") joined with it, an
// empty entry standing for the working directory. None for an empty name.
std::vector<std::string> ExecCandidates(const std::string& file, const char* search_path);

// Starts `file` as pidfd_spawnp does, with `child_mask`, and waits for it: the wait
// status in the form waitpid gives it, or -1 when nothing could be waited for.
int SpawnAndWait(const std::string& file, const std::vector<std::string>& argv,
                 const SignalMask& child_mask);

class LinuxChildProcesses final : public ChildProcesses {
 public:
  int pipe(int fds[2]) override;
  int close(int fd) override;
  int posix_spawn(int* pid, const std::string& path, const SpawnFileActions& actions,
                  const std::vector<std::string>& argv) override;
  int pidfd_spawnp(int* pidfd, const std::string& file, const SpawnAttributes& attributes,
                   const std::vector<std::string>& argv) override;
  int waitid(int idtype, int id, int options) override;
};

}  // namespace privhelper::linux_platform
