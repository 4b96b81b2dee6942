/*
 * Passes file checks and removals straight to the system calls, and runs shell commands with
 * SIGCHLD blocked in the calling thread until the wait ends.
 */
#include "platform/linux/files_shell_linux.h"

#include <unistd.h>

#include "platform/linux/child_processes_linux.h"
#include "platform/linux/signal_masks_linux.h"

namespace privhelper::linux_platform {

// access() hands mode on untranslated, so the two constants must agree.
static_assert(F_OK_MODE == F_OK);

int LinuxFilesAndShell::access(const std::string& path, int mode) { return ::access(path.c_str(), mode); }

int LinuxFilesAndShell::unlink(const std::string& path) { return ::unlink(path.c_str()); }

int LinuxFilesAndShell::system(const std::string& command_line) {
  LinuxSignalMasks masks;
  SignalMask block;
  masks.sigemptyset(&block);
  masks.sigaddset(&block, SIGCHLD_SIGNUM);
  SignalMask previous;
  masks.pthread_sigmask(SIG_BLOCK_HOW, &block, &previous);
  // The child gets the earlier mask; otherwise the shell would inherit the blocked SIGCHLD.
  const int status = SpawnAndWait("/bin/sh", {"sh", "-c", command_line}, previous);
  masks.pthread_sigmask(SIG_SETMASK_HOW, &previous, nullptr);
  return status;
}

}  // namespace privhelper::linux_platform
