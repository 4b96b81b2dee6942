#include "platform/linux/runtime_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

static_assert(SIGCHLD_SIGNUM == SIGCHLD && WNOHANG_OPTIONS == WNOHANG);

// The kernel's struct sched_attr; the C library of this distribution has no wrapper.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
};

constexpr std::uint32_t kSchedDeadline = 6;
constexpr std::uint64_t kSchedFlagResetOnFork = 0x01;
// The runtime a released reservation keeps of its 10 ms period: a tenth of a CPU, enough
// for the accept loop, where the usual reservation holds half.
constexpr std::uint64_t kReleasedRuntimeNs = 1'000'000;

int SchedSetattr(pid_t tid, const SchedAttr& attr) {
  return static_cast<int>(::syscall(SYS_sched_setattr, tid, &attr, 0u));
}

// The process's deadline reservation, and the releases under way. One process holds at
// most one (the main thread's, applied at start).
struct Reservation {
  std::mutex lock;
  pid_t thread = 0;  // 0: none held
  SchedAttr attr{};
  int releases = 0;
};

Reservation& TheReservation() {
  static Reservation reservation;
  return reservation;
}

}  // namespace

DeadlineReservationRelease::DeadlineReservationRelease() {
  Reservation& r = TheReservation();
  std::lock_guard hold(r.lock);
  if (r.releases++ > 0 || r.thread == 0) return;
  // Shrunk, never switched to another class: the kernel takes a deadline thread's
  // bandwidth back from its admission count only when the thread is runnable at the
  // switch or its 0-lag timer is armed, so a sleeping thread (ours waits in accept)
  // switched to SCHED_OTHER and back stays counted twice until the scheduler's domains
  // are rebuilt (measured on 6.18: 5% of a CPU leaked per switch of a 5% reservation).
  // A change of parameters is counted at once, both ways.
  SchedAttr small = r.attr;
  small.sched_runtime = std::min<std::uint64_t>(r.attr.sched_runtime, kReleasedRuntimeNs);
  (void)SchedSetattr(r.thread, small);
}

DeadlineReservationRelease::~DeadlineReservationRelease() {
  Reservation& r = TheReservation();
  std::lock_guard hold(r.lock);
  if (--r.releases > 0 || r.thread == 0) return;
  // Refused when the CPUs left cannot hold it: the thread keeps the small one (a tenth of
  // a CPU is plenty for the accept loop), never another class (see above).
  (void)SchedSetattr(r.thread, r.attr);
}

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(SIGPIPE, &action, nullptr);
}

void MarkInheritedDescriptorsCloseOnExec() {
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11: each open descriptor, as /proc lists them.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::optional<int> fd = ParseInteger<int>(entry->d_name);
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
  action.sa_flags = 0;
  return ::sigaction(signum, &action, nullptr);
}

int LinuxRuntime::waitpid(int pid, int* status, int options) { return ::waitpid(pid, status, options); }

kern_return_t LinuxRuntime::mach_timebase_info(Timebase* info) {
  *info = Timebase{1, 1};
  return kKernSuccess;
}

kern_return_t LinuxRuntime::thread_policy_set(const TimeConstraintPolicy& policy) {
  SchedAttr attr{};
  attr.size = sizeof(attr);
  attr.sched_policy = kSchedDeadline;
  attr.sched_flags = kSchedFlagResetOnFork;
  attr.sched_runtime = policy.computation;
  attr.sched_deadline = policy.constraint;
  attr.sched_period = policy.constraint;
  if (SchedSetattr(0, attr) != 0) return kKernFailure;
  Reservation& r = TheReservation();
  std::lock_guard hold(r.lock);
  r.thread = static_cast<pid_t>(::gettid());
  r.attr = attr;
  return kKernSuccess;
}

void LinuxRuntime::exit(int status) { std::exit(status); }

int LinuxRuntime::pause() { return ::pause(); }

}  // namespace privhelper::linux_platform
