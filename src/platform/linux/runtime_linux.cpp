#include "platform/linux/runtime_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

static_assert(SIGCHLD_SIGNUM == SIGCHLD && WNOHANG_OPTIONS == WNOHANG);

// The lowest real-time priority: above every normal thread, below anything a machine's
// owner made real-time.
constexpr int kAcceptPriority = 1;

}  // namespace

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);
}

namespace {
void MaskTermination(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kTerminationSignal);
  (void)::pthread_sigmask(how, &set, nullptr);
}
}  // namespace

void HoldTermination() { MaskTermination(SIG_BLOCK); }
void TakeTermination() { MaskTermination(SIG_UNBLOCK); }

void TuneAllocator() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
  (void)::mallopt(M_ARENA_MAX, cpus > 0 ? static_cast<int>(cpus) : 1);
  // Each fixes glibc's mmap threshold at its default (128 KiB): a larger block is its
  // own mapping, gone when freed.
  (void)::mallopt(M_TOP_PAD, 0);
  (void)::mallopt(M_TRIM_THRESHOLD, 16 * 1024);
}

void ReturnFreedMemory() { (void)::malloc_trim(0); }

void MarkInheritedDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor, as /proc lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<int> fd = ParseInteger<int>(entry->d_name);
    // The walk's own descriptor is skipped, as closedir ends it anyway; names that are no number,
    // such as "." and "..", fail to parse and are passed over.
    if (!fd || *fd < 3 || *fd == ::dirfd(dir)) continue;
    const int flags = ::fcntl(*fd, F_GETFD);
    if (flags >= 0) (void)::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

int LinuxRuntime::sigaction(int signum, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking call such as waitpid returns with EINTR once the handler has
  // run.
  action.sa_flags = 0;
  return ::sigaction(signum, &action, nullptr);
}

int LinuxRuntime::waitpid(int pid, int* status, int options) { return ::waitpid(pid, status, options); }

kern_return_t LinuxRuntime::mach_timebase_info(Timebase* info) {
  *info = Timebase{1, 1};
  return kKernSuccess;
}

kern_return_t LinuxRuntime::thread_policy_set(const TimeConstraintPolicy& /*policy*/) {
  // A real-time class reserves no bandwidth, so it never keeps a CPU from going offline,
  // whatever else runs on the machine; the record's times have nothing to map to.
  sched_param param{};
  param.sched_priority = kAcceptPriority;
  return ::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0 ? kKernSuccess : kKernFailure;
}

void LinuxRuntime::exit(int status) { std::exit(status); }

int LinuxRuntime::pause() { return ::pause(); }

}  // namespace privhelper::linux_platform
