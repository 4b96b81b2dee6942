// Child processes that run other programs as root, the pipes that carry their output,
// and the wait for a child through its pidfd.
#pragma once

#include <string>
#include <vector>

#include "platform/signal_mask.h"

namespace privhelper {

// posix_spawn_file_actions_adddup2 and _addclose: done in order in the child before
// the program starts. A dup2 onto the descriptor itself clears its close-on-exec flag.
struct SpawnFileAction {
  enum class Kind { kDup2, kClose };
  Kind kind = Kind::kClose;
  int fd = -1;
  int newfd = -1;  // kDup2 only
  bool operator==(const SpawnFileAction&) const = default;
};
using SpawnFileActions = std::vector<SpawnFileAction>;

// The child's standard output, as the `newfd` of a dup2 action.
inline constexpr int STDOUT_FILENO_FD = 1;

// posix_spawnattr_setsigmask: the child's signal mask.
struct SpawnAttributes {
  SignalMask sigmask{};
};

// waitid's `idtype` and `options`.
inline constexpr int P_PIDFD_IDTYPE = 3;
inline constexpr int P_PID_IDTYPE = 1;
inline constexpr int WEXITED_OPTIONS = 4;
// WEXITED | WNOHANG | WNOWAIT: ask about a child without waiting or collecting it.
inline constexpr int kChildStillOursOptions = WEXITED_OPTIONS | 1 | 0x01000000;

// Every child starts with the default action for the broken-pipe signal, which the
// daemon ignores for itself; its end raises the child-exit signal, and the reaper
// collects it unless someone waits for it first.
class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;

  // A new pipe, read end in fds[0], write end in fds[1], both close-on-exec.
  // 0, or -1 with errno set.
  virtual int pipe(int fds[2]) = 0;
  // 0, or -1 with errno set.
  virtual int close(int fd) = 0;

  // Starts the program at `path` (no search) with `argv` after the file actions, and
  // stores its pid. 0, or an error number when no child exists. A program that cannot
  // be started after the child exists ends it with status 127.
  virtual int posix_spawn(int* pid, const std::string& path, const SpawnFileActions& actions,
                          const std::vector<std::string>& argv) = 0;

  // Starts `file` with `argv` and the attributes' signal mask, and stores a pidfd for the
  // child. A name without a slash is looked up along the command search path, and a
  // file the system will not start because it is not in an executable format is run by
  // /bin/sh with its path followed by argv[1...]; a file it may not execute (no execute
  // bit, noexec mount) is never run. When nothing can be started the child exits
  // non-zero. 0, or an error number when no child exists.
  virtual int pidfd_spawnp(int* pidfd, const std::string& file, const SpawnAttributes& attributes,
                           const std::vector<std::string>& argv) = 0;

  // With P_PIDFD_IDTYPE and WEXITED_OPTIONS: waits until the pidfd's child has ended and
  // collects it. Unlike the bare call it resumes after a signal handler ran. 0, or -1
  // with errno set; ECHILD when another wait collected the child first, which counts
  // as its end. The pidfd stays open.
  virtual int waitid(int idtype, int id, int options) = 0;
  // With P_PID_IDTYPE and kChildStillOursOptions instead: 0 while `id` is a child of
  // ours that no wait has collected yet (running or ended), -1 with errno ECHILD once it
  // has been; collects nothing and holds no descriptor.
};

}  // namespace privhelper
