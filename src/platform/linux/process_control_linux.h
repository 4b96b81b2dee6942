#pragma once

#include <functional>
#include <vector>

#include "platform/process_control.h"

namespace privhelper::linux_platform {

// Linux keeps a nice value per thread; a process's priority is that of all its threads.
class LinuxProcessControl final : public ProcessControl {
 public:
  int kill(int pid, int signal) override;
  // Every thread of the thread group that `who` names (0: the daemon's own), walked
  // through /proc/WHO/task; see SetThreadGroupPriority.
  int setpriority(int which, int who, int priority) override;
  int getpid() override;
};

// The thread ids of one group: false when the group cannot be listed at all.
using ListThreads = std::function<bool(std::vector<int>& tids)>;
// Sets one thread: 0, or the error number (ESRCH: the thread has ended).
using SetThread = std::function<int(int tid)>;

inline constexpr int kMaxThreadPasses = 64;

// Passes over the listing until one finds no thread that is not already set, so that
// threads started during the walk are set too. A thread that has ended is skipped; a
// thread that refuses fails the outcome, and every other thread is still set (none is
// put back). 0, or -1 when the group cannot be listed, no thread was set, a thread
// refused, or new threads kept appearing for kMaxThreadPasses passes.
int SetThreadGroupPriority(const ListThreads& list, const SetThread& set);

// A thread the daemon starts calls this first (main wires it as
// ConnectionHooks::on_thread_start): it takes the nice value the daemon has
// then (that of its main thread), never in the middle of a renice of the daemon.
void AdoptDaemonNice();

}  // namespace privhelper::linux_platform
