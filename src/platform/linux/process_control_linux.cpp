#include "platform/linux/process_control_linux.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace privhelper::linux_platform {

static_assert(PRIO_PROCESS == PRIO_PROCESS_WHICH);

int LinuxProcessControl::kill(int pid, int signal) { return ::kill(pid, signal) == 0 ? 0 : -1; }

int LinuxProcessControl::setpriority(int which, int who, int priority) {
  return ::setpriority(static_cast<__priority_which_t>(which), static_cast<id_t>(who), priority) == 0
             ? 0
             : -1;
}

int LinuxProcessControl::getpid() { return ::getpid(); }

}  // namespace privhelper::linux_platform
