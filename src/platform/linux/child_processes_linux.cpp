#include "platform/linux/child_processes_linux.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <syslog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/linux/runtime_linux.h"
#include "platform/linux/service_manager.h"
#include "platform/linux/sys.h"

extern char** environ;

namespace privhelper::linux_platform {
namespace {

static_assert(sizeof(sigset_t) == sizeof(SignalMask::words));
static_assert(P_PIDFD_IDTYPE == P_PIDFD && WEXITED_OPTIONS == WEXITED && STDOUT_FILENO_FD == STDOUT_FILENO);
static_assert(P_PID_IDTYPE == P_PID && kChildStillOursOptions == (WEXITED | WNOHANG | WNOWAIT));

constexpr int kExecFailed = 127;
constexpr const char* kShell = "/bin/sh";
constexpr std::size_t kKernelSigsetBytes = 8;

// Everything the child touches, built before the clone: between clone and exec the
// child of a multi-threaded process may only make system calls.
struct ExecPlan {
  std::vector<std::string> strings;     // argv, then the candidates
  std::vector<char*> argv;              // argv entries and the closing null
  std::vector<const char*> candidates;  // paths to try, in order
  std::vector<char*> shell_argv;        // "/bin/sh", a candidate (set in the child), argv[1...]

  ExecPlan(const ExecPlan&) = delete;  // the pointers above point into `strings`
  ExecPlan& operator=(const ExecPlan&) = delete;

  ExecPlan(const std::vector<std::string>& arguments, std::vector<std::string> paths) {
    strings.reserve(arguments.size() + paths.size() + 1);
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    strings.insert(strings.end(), paths.begin(), paths.end());
    strings.emplace_back(kShell);
    for (std::size_t i = 0; i < arguments.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (std::size_t i = 0; i < paths.size(); ++i) {
      candidates.push_back(strings[arguments.size() + i].c_str());
    }
    shell_argv.push_back(strings.back().data());
    shell_argv.push_back(nullptr);
    for (std::size_t i = 1; i < arguments.size(); ++i) shell_argv.push_back(strings[i].data());
    shell_argv.push_back(nullptr);
  }
};

// fork without the C library's fork handlers; `pidfd` null for an ordinary child.
pid_t Clone3(int* pidfd, int exit_signal) {
  clone_args args{};
  args.flags = pidfd != nullptr ? CLONE_PIDFD : 0;
  args.pidfd = reinterpret_cast<std::uintptr_t>(pidfd);
  args.exit_signal = static_cast<std::uint64_t>(exit_signal);
  const pid_t pid = static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof(args)));
  if (pid >= 0 || errno != ENOSYS) return pid;
  // A seccomp filter that cannot read clone3's flags (systemd's RestrictNamespaces=)
  // answers it with ENOSYS: clone(2) passes its flags in a register the filter reads.
  // With no new stack the child goes on from here, as after fork. The pidfd goes where
  // the parent's tid would; the last two arguments, null, differ in order by machine.
  const unsigned long flags = (pidfd != nullptr ? CLONE_PIDFD : 0) | static_cast<unsigned long>(exit_signal);
  return static_cast<pid_t>(::syscall(SYS_clone, flags, nullptr, pidfd, nullptr, nullptr));
}

// In the child only: raw system calls, no allocation, no locks.
[[noreturn]] void ExitChild(int status) {
  ::syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

// The daemon ignores SIGPIPE for itself, and exec keeps an ignored signal ignored: a
// child gets the default back, or `producer | head -1` in a script never ends producer.
// The kernel's sigaction with SIG_DFL, no flags and an empty mask is all zeros.
void DefaultSigpipe() {
  const std::uint64_t action[4] = {};
  ::syscall(SYS_rt_sigaction, SIGPIPE, action, nullptr, kKernelSigsetBytes);
}

// The daemon's threads block the termination signal only to end on the accepting
// thread (runtime_linux.h); a child has it as the thread's mask would without that.
void UnblockTermination() {
  const std::uint64_t set[1] = {std::uint64_t{1} << (kTerminationSignal - 1)};
  ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, set, nullptr, kKernelSigsetBytes);
}

long ExecveRaw(const char* path, char* const* argv) {
  ::syscall(SYS_execve, path, argv, environ);
  return errno;
}

// Where a child's standard output and error go: the journal under an identifier of
// their own, or nowhere. Never the daemon's own stream, where a script's echo would
// pass for the daemon's lines. Close-on-exec: the child keeps only its 1 and 2.
UniqueFd ChildOutput() {
  // No level prefixes: a child cannot choose the priority its lines are stored at.
  if (UniqueFd journal = OpenJournalStream("privhelperd-child", LOG_INFO)) return journal;
  return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
}

// In the child: its 1 and 2 onto `output` (when there is one), except a descriptor its
// own actions already placed.
void RedirectOutput(int output, const SpawnFileActions& actions = {}) {
  if (output < 0) return;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    bool placed = false;
    for (const SpawnFileAction& action : actions) {
      placed = placed || (action.kind == SpawnFileAction::Kind::kDup2 && action.newfd == fd);
    }
    if (placed) continue;
    if (output == fd) {
      ::syscall(SYS_fcntl, fd, F_SETFD, 0);  // the daemon had no such descriptor
    } else {
      ::syscall(SYS_dup3, output, fd, 0);
    }
  }
}

[[noreturn]] void RunSpawnChild(const ExecPlan& plan, const SpawnFileActions& actions, int output) {
  DefaultSigpipe();
  UnblockTermination();
  for (const SpawnFileAction& action : actions) {
    if (action.kind == SpawnFileAction::Kind::kClose) {
      ::syscall(SYS_close, action.fd);
    } else if (action.fd == action.newfd) {
      ::syscall(SYS_fcntl, action.fd, F_SETFD, 0);
    } else {
      ::syscall(SYS_dup3, action.fd, action.newfd, 0);
    }
  }
  // After the actions: one of them may read a descriptor that is 1 or 2 now.
  RedirectOutput(output, actions);
  ExecveRaw(plan.candidates.front(), plan.argv.data());
  ExitChild(kExecFailed);
}

[[noreturn]] void RunExecvpChild(ExecPlan& plan, const SignalMask& mask, int output) {
  DefaultSigpipe();
  RedirectOutput(output);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask.words.data(), nullptr, kKernelSigsetBytes);
  UnblockTermination();
  for (const char* candidate : plan.candidates) {
    const long error = ExecveRaw(candidate, plan.argv.data());
    // Only a file the kernel cannot start for its format goes to the shell. A file
    // without the execute bit, or on a noexec mount (EACCES), is not run at all: the
    // search goes on as execvp's does.
    if (error == ENOEXEC) {
      plan.shell_argv[1] = const_cast<char*>(candidate);
      ExecveRaw(kShell, plan.shell_argv.data());
      break;
    }
    if (error != EACCES && error != ENOENT && error != ENOTDIR && error != ESTALE &&
        error != ENODEV && error != ETIMEDOUT) {
      break;
    }
  }
  ExitChild(kExecFailed);
}

// 0 and the child's pidfd, or an error number.
int SpawnWaitable(ExecPlan& plan, const SignalMask& child_mask, int& pidfd) {
  if (plan.candidates.empty()) return ENOENT;
  const UniqueFd output = ChildOutput();
  const pid_t pid = Clone3(&pidfd, SIGCHLD);
  if (pid == 0) RunExecvpChild(plan, child_mask, output.get());
  return pid < 0 ? errno : 0;
}

// Every child of ours, whatever its exit signal; resumed after signal handlers. ECHILD:
// the reaper collected it first; it has ended all the same. The pidfd names this child
// alone, so a reused pid can never be waited for by mistake.
int WaitPidfd(int pidfd, siginfo_t& info) {
  return RetryEintr([&] { return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | __WALL); });
}

}  // namespace

std::vector<std::string> ExecCandidates(const std::string& file, const char* search_path) {
  if (file.empty()) return {};
  if (file.find('/') != std::string::npos) return {file};
  const std::string path = search_path != nullptr ? search_path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    candidates.push_back(dir.empty() ? file : dir + "/" + file);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return candidates;
}

int SpawnAndWait(const std::string& file, const std::vector<std::string>& argv,
                 const SignalMask& child_mask) {
  ExecPlan plan(argv, ExecCandidates(file, ::getenv("PATH")));
  int pidfd = -1;
  if (SpawnWaitable(plan, child_mask, pidfd) != 0) return -1;
  siginfo_t info{};
  const int rc = WaitPidfd(pidfd, info);
  ::close(pidfd);
  if (rc != 0) return -1;
  return info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
}

int LinuxChildProcesses::pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int LinuxChildProcesses::close(int fd) { return ::close(fd); }

int LinuxChildProcesses::posix_spawn(int* pid, const std::string& path,
                                     const SpawnFileActions& actions,
                                     const std::vector<std::string>& argv) {
  const ExecPlan plan(argv, {path});
  const UniqueFd output = ChildOutput();
  const pid_t child = Clone3(nullptr, SIGCHLD);
  if (child == 0) RunSpawnChild(plan, actions, output.get());
  if (child < 0) return errno;
  *pid = child;
  return 0;
}

int LinuxChildProcesses::pidfd_spawnp(int* pidfd, const std::string& file,
                                      const SpawnAttributes& attributes,
                                      const std::vector<std::string>& argv) {
  ExecPlan plan(argv, ExecCandidates(file, ::getenv("PATH")));
  return SpawnWaitable(plan, attributes.sigmask, *pidfd);
}

int LinuxChildProcesses::waitid(int idtype, int id, int options) {
  siginfo_t info{};
  if (idtype == P_PID && options == (WEXITED | WNOHANG | WNOWAIT)) {
    return ::waitid(P_PID, static_cast<id_t>(id), &info, WEXITED | WNOHANG | WNOWAIT);
  }
  if (idtype != P_PIDFD || options != WEXITED) return (errno = EINVAL, -1);
  return WaitPidfd(id, info);
}

}  // namespace privhelper::linux_platform
