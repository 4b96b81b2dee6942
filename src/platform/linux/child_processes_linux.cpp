#include "platform/linux/child_processes_linux.h"

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/linux/sys.h"

extern char** environ;

namespace privhelper::linux_platform {
namespace {

static_assert(sizeof(sigset_t) == sizeof(SignalMask::words));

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
  return static_cast<pid_t>(::syscall(SYS_clone3, &args, sizeof(args)));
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

long ExecveRaw(const char* path, char* const* argv) {
  ::syscall(SYS_execve, path, argv, environ);
  return errno;
}

[[noreturn]] void RunExecvChild(const ExecPlan& plan, int stdout_fd, int close_fd) {
  DefaultSigpipe();
  if (stdout_fd == STDOUT_FILENO) {
    ::syscall(SYS_fcntl, STDOUT_FILENO, F_SETFD, 0);
  } else {
    ::syscall(SYS_dup3, stdout_fd, STDOUT_FILENO, 0);
  }
  if (close_fd >= 0 && close_fd != STDOUT_FILENO) ::syscall(SYS_close, close_fd);
  ExecveRaw(plan.candidates.front(), plan.argv.data());
  ExitChild(kExecFailed);
}

[[noreturn]] void RunExecvpChild(ExecPlan& plan, const SignalMask& mask) {
  DefaultSigpipe();
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, mask.words.data(), nullptr, kKernelSigsetBytes);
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

WaitableChild SpawnWaitable(ExecPlan& plan, const SignalMask& child_mask) {
  if (plan.candidates.empty()) return {};
  int pidfd = -1;
  const pid_t pid = Clone3(&pidfd, SIGCHLD);
  if (pid == 0) RunExecvpChild(plan, child_mask);
  if (pid < 0) return {};
  return WaitableChild{pid, pidfd};
}

// The wait status in the form waitpid gives it; -1 when nothing could be waited for.
int WaitOn(WaitableChild& child) {
  if (!child.created()) return -1;
  siginfo_t info{};
  const int rc = RetryEintr(
      [&] { return ::waitid(P_PIDFD, static_cast<id_t>(child.handle), &info, WEXITED | __WALL); });
  ::close(child.handle);
  child = WaitableChild{};
  // ECHILD: the reaper collected it first; it has ended all the same. The pidfd names
  // this child alone, so a reused pid can never be waited for by mistake.
  if (rc != 0) return -1;
  return info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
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

int LinuxSpawning::pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : -1; }

int LinuxSpawning::close(int fd) { return ::close(fd) == 0 ? 0 : -1; }

int LinuxSpawning::fork_execv(const std::string& path, const std::vector<std::string>& argv,
                              int stdout_fd, int close_fd) {
  const ExecPlan plan(argv, {path});
  const pid_t pid = Clone3(nullptr, SIGCHLD);
  if (pid == 0) RunExecvChild(plan, stdout_fd, close_fd);
  return pid > 0 ? pid : -1;
}

void LinuxSpawning::pthread_sigmask_block_sigchld(SignalMask& previous) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigset_t old;
  sigemptyset(&old);
  (void)::pthread_sigmask(SIG_BLOCK, &block, &old);
  std::memcpy(previous.words.data(), &old, sizeof(old));
}

void LinuxSpawning::pthread_sigmask_setmask(const SignalMask& mask) {
  sigset_t set;
  std::memcpy(&set, mask.words.data(), sizeof(set));
  (void)::pthread_sigmask(SIG_SETMASK, &set, nullptr);
}

WaitableChild LinuxSpawning::fork_execvp(const std::string& file,
                                         const std::vector<std::string>& argv,
                                         const SignalMask& child_mask) {
  const char* search_path = ::getenv("PATH");
  ExecPlan plan(argv, ExecCandidates(file, search_path));
  return SpawnWaitable(plan, child_mask);
}

void LinuxSpawning::waitpid(WaitableChild& child) { (void)WaitOn(child); }

int LinuxSpawning::access(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0 ? 0 : -1;
}

int LinuxSpawning::unlink(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : -1;
}

int LinuxSpawning::system(const std::string& command_line) {
  SignalMask previous;
  pthread_sigmask_block_sigchld(previous);
  ExecPlan plan({"sh", "-c", command_line}, {kShell});
  WaitableChild child = SpawnWaitable(plan, previous);
  const int status = WaitOn(child);
  pthread_sigmask_setmask(previous);
  return status;
}

}  // namespace privhelper::linux_platform
