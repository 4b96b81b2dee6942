// Starts children the daemon's way after a seccomp filter has made clone3 answer ENOSYS,
// as systemd's RestrictNamespaces= does. Exit 0 when a sampler's output arrived through
// its pipe and a waited-for program was waited for; 1 with the reason otherwise; 77 when
// the filter cannot be installed.
#include <errno.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/linux/child_processes_linux.h"

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "%s (errno %d)\n", what, errno);
  return 1;
}

bool FilterClone3() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main() {
  using privhelper::linux_platform::LinuxChildProcesses;
  if (!FilterClone3()) {
    std::fprintf(stderr, "SKIP: cannot install a seccomp filter\n");
    return 77;
  }
  if (::syscall(SYS_clone3, nullptr, 0) != -1 || errno != ENOSYS) return Fail("clone3 is not filtered");

  LinuxChildProcesses children;
  int fds[2];
  if (children.pipe(fds) != 0) return Fail("pipe");
  const privhelper::SpawnFileActions actions = {
      {privhelper::SpawnFileAction::Kind::kDup2, fds[1], privhelper::STDOUT_FILENO_FD},
      {privhelper::SpawnFileAction::Kind::kClose, fds[0]}};
  int pid = -1;
  if (children.posix_spawn(&pid, "/bin/echo", actions, {"echo", "sampled"}) != 0) return Fail("posix_spawn");
  children.close(fds[1]);
  std::string output;
  char buffer[64];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  if (output != "sampled\n") return Fail("the sampler's output did not arrive");

  int pidfd = -1;
  if (children.pidfd_spawnp(&pidfd, "true", {}, {"true"}) != 0) return Fail("pidfd_spawnp");
  if (children.waitid(privhelper::P_PIDFD_IDTYPE, pidfd, privhelper::WEXITED_OPTIONS) != 0) return Fail("waitid");
  std::puts("spawned and waited with clone3 filtered");
  return 0;
}
