#pragma once

#include <csignal>

#include "platform/runtime.h"

namespace privhelper::linux_platform {

// A write to a closed pipe or socket (standard error included) fails with EPIPE
// instead of ending the process. Called first thing at start.
void IgnoreSigpipe();

// Descriptors the daemon inherited without close-on-exec (a shell's /dev/null or pipe
// when started by hand; systemd's sockets) would reach every child: from 3 up, each is
// marked close-on-exec and otherwise left as it is. Called first thing at start.
void MarkInheritedDescriptorsCloseOnExec();

// SIGTERM ends the daemon on the accepting thread alone. Sent while the daemon is
// stopped, it reaches no thread until SIGCONT; if a thread other than the accepting one
// took it then, the accepting thread could resume its accept and take a queued client
// with it as the process ends. Every thread blocks it (`HoldTermination`, first thing
// at start, before any thread exists), but the accepting thread, which takes it
// (`TakeTermination`) once the threads it starts itself exist. A child the daemon
// starts gets it unblocked (`kTerminationSignal`).
void HoldTermination();
void TakeTermination();
inline constexpr int kTerminationSignal = SIGTERM;

// At most one allocator arena per configured CPU. The default (eight per CPU) lets the
// connection threads of many short connections leave a hundred arenas behind, each
// keeping pages it no longer uses; no more threads than CPUs allocate at once anyway.
// And no free top kept past a large free: the top of a thread's arena, which
// malloc_trim does not return, held the largest reply that thread had built.
void TuneAllocator();

// Gives the system back the pages the allocator holds free. A thread's arena keeps what
// the thread freed after it ends; the daemon does this once it has been idle a while.
void ReturnFreedMemory();

class LinuxRuntime final : public ProcessRuntime {
 public:
  int sigaction(int signum, void (*handler)(int)) override;
  int waitpid(int pid, int* status, int options) override;
  kern_return_t mach_timebase_info(Timebase* info) override;
  // SCHED_FIFO at the lowest priority, reset on fork, so neither peer threads nor
  // children inherit it.
  kern_return_t thread_policy_set(const TimeConstraintPolicy& policy) override;
  void exit(int status) override;
  int pause() override;
};

}  // namespace privhelper::linux_platform
