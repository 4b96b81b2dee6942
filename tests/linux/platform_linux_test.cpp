// The Linux implementations against the real kernel, checked with independent tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "platform/linux/process_control_linux.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/system_log_linux.h"
#include "service/service_main.h"
#include "support/polling.h"

namespace privhelper::linux_platform {
namespace {

// A child that sleeps until it is signalled; killed and reaped at scope exit.
class SleepingChild {
 public:
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~SleepingChild() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int Reap() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(LinuxProcessControlTest, KillSignalsARealProcess) {
  LinuxProcessControl process;
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  EXPECT_EQ(process.kill(child.pid(), 0), 0);
  EXPECT_EQ(process.kill(child.pid(), SIGTERM), 0);
  const int status = child.Reap();
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // Reaped: the pid no longer names a process.
  EXPECT_EQ(process.kill(child.pid(), 0), -1);
  EXPECT_EQ(process.kill(child.pid(), 9999), -1) << "no such signal";
}

TEST(LinuxProcessControlTest, SetPriorityIsSeenByPs) {
  LinuxProcessControl process;
  SleepingChild child;
  ASSERT_GT(child.pid(), 0);
  for (int nice : {7, -3, 19}) {
    ASSERT_EQ(process.setpriority(PRIO_PROCESS_WHICH, child.pid(), nice), 0);
    const std::string ps = testing::CommandOutput("ps -o ni= -p " + std::to_string(child.pid()));
    EXPECT_EQ(std::stoi(ps), nice) << ps;
  }
  EXPECT_EQ(process.setpriority(PRIO_PROCESS_WHICH, -5, 0), -1);
  EXPECT_EQ(process.getpid(), ::getpid());
}

TEST(LinuxRuntimeTest, ReaperCollectsEndedChildrenFromTheSignal) {
  const auto outcome = testing::RunInChild([] {
    LinuxRuntime runtime;
    // Installs the real reaper through the same path the daemon takes.
    struct NoListener final : MessagingService {
      std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view) override { return nullptr; }
      void dispatch_main() override {}
    } messaging;
    struct NoExit final : ProcessRuntime {
      explicit NoExit(LinuxRuntime& real) : real_(real) {}
      void sigaction_sigchld(void (*h)(int)) override { real_.sigaction_sigchld(h); }
      int waitpid_any_nohang() override { return real_.waitpid_any_nohang(); }
      Timebase mach_timebase_info() override { return {1, 1}; }
      void thread_policy_set(const TimeConstraintPolicy&) override {}
      void exit(int) override {}
      void pause_forever() override {}
      LinuxRuntime& real_;
    } runtime_no_exit(runtime);
    LinuxProcessControl process;
    SyslogLog log(false);
    ServicePlatform platform{messaging, runtime_no_exit, process, log};
    PeerRegistry registry("x", log, runtime_no_exit);
    std::vector<Command> commands;
    char* argv[] = {nullptr};
    ServiceMain(0, argv, ServiceSettings{"x"}, platform, registry, commands);

    const pid_t running = ::fork();
    if (running == 0) {
      for (;;) ::pause();
    }
    const pid_t quick = ::fork();
    if (quick == 0) ::_exit(0);
    // The quick child must be collected by the reaper alone; the running one is left.
    (void)testing::PollUntil([&] { return ::kill(quick, 0) != 0; });  // gone: it was collected
    const bool collected = ::kill(quick, 0) != 0 && errno == ESRCH;
    const bool other_alive = ::kill(running, 0) == 0;
    ::kill(running, SIGKILL);
    ::_exit(collected && other_alive ? 0 : 1);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

TEST(LinuxRuntimeTest, WaitpidWithoutChildrenKeepsErrno) {
  const auto outcome = testing::RunInChild([] {
    LinuxRuntime runtime;
    errno = 1234;
    const int pid = runtime.waitpid_any_nohang();
    ::_exit(pid == -1 && errno == 1234 ? 0 : 1);
  });
  EXPECT_EQ(outcome.status, 0);
}

TEST(SyslogLogTest, WritesWholeLinesToStandardError) {
  const auto outcome = testing::RunInChild([] {
    SyslogLog log(true);
    log.syslog_notice("Starting: /x");
    log.syslog_notice("second line");
    ::_exit(0);
  });
  EXPECT_EQ(outcome.stderr_text, "Starting: /x\nsecond line\n");
}

}  // namespace
}  // namespace privhelper::linux_platform
