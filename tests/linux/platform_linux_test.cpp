// The Linux implementations against the real kernel, checked with independent tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>
#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "platform/linux/process_control_linux.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/system_log_linux.h"
#include "service/service_main.h"
#include "support/polling.h"
#include "support/sanitizer.h"
#include "support/text_files.h"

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

struct ThreadWalkCase {
  const char* name;
  std::vector<std::vector<int>> listings;  // what each pass lists; the last one repeats
  std::map<int, int> errors;               // tid -> error number of its set
  bool listable;
  int outcome;
  std::vector<int> set_order;
};

TEST(ThreadGroupPriorityTest, WalkOverThreadsThatComeGoAndRefuse) {
  const std::vector<ThreadWalkCase> cases = {
      {"one pass", {{10, 11, 12}}, {}, true, 0, {10, 11, 12}},
      {"threads started during the walk", {{10, 11}, {10, 11, 13}, {10, 13, 14}}, {}, true, 0, {10, 11, 13, 14}},
      {"a thread ends before it is set", {{10, 11, 12}}, {{11, ESRCH}}, true, 0, {10, 11, 12}},
      {"a thread refuses: the others are still set", {{10, 11, 12}}, {{11, EPERM}}, true, -1, {10, 11, 12}},
      {"every thread has ended", {{10, 11}}, {{10, ESRCH}, {11, ESRCH}}, true, -1, {10, 11}},
      {"no thread listed", {{}}, {}, true, -1, {}},
      {"not listable", {{}}, {}, false, -1, {}},
  };
  for (const ThreadWalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t pass = 0;
    std::vector<int> set_order;
    const int outcome = SetThreadGroupPriority(
        [&](std::vector<int>& tids) {
          tids = c.listings[std::min(pass++, c.listings.size() - 1)];
          return c.listable;
        },
        [&](int tid) {
          set_order.push_back(tid);
          const auto it = c.errors.find(tid);
          return it == c.errors.end() ? 0 : it->second;
        });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(set_order, c.set_order);
  }
  // A group that starts a new thread before every pass never settles: refused, bounded.
  int passes = 0;
  EXPECT_EQ(SetThreadGroupPriority(
                [&](std::vector<int>& tids) {
                  tids.push_back(1000 + passes++);
                  return true;
                },
                [](int) { return 0; }),
            -1);
  EXPECT_EQ(passes, kMaxThreadPasses);
}

// A child process running `threads` extra threads, thread k at nice k + 1 and the main
// thread at 0, plus, with `churn`, one thread that starts and joins short-lived threads
// without end. Ready when constructed; killed and reaped at scope exit.
class ThreadedChild {
 public:
  ThreadedChild(int threads, bool churn)
      : child_([&](const std::function<void()>& ready) {
          (void)::setpriority(PRIO_PROCESS, 0, 0);
          static std::atomic<int> set{0};
          for (int k = 0; k < threads; ++k) {
            std::thread([k] {
              (void)::setpriority(PRIO_PROCESS, 0, k + 1);
              set.fetch_add(1);
              for (;;) ::pause();
            }).detach();
          }
          if (churn) {
            std::thread([] {
              for (;;) std::thread([] {}).join();
            }).detach();
          }
          while (set.load() < threads) std::this_thread::yield();
          ready();
        }) {}
  pid_t pid() const { return child_.pid(); }
  bool ready() const { return child_.ready(); }

  static std::vector<std::string> Lines(const std::string& command) {
    std::vector<std::string> lines;
    std::istringstream in(testing::CommandOutput(command));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // tid -> nice, as `ps -L` shows each thread.
  std::map<int, int> PsNice() const {
    std::map<int, int> nice;
    for (const std::string& line : Lines("ps -L -o tid=,nice= -p " + std::to_string(pid()))) {
      std::istringstream words(line);
      int tid = 0, value = 0;
      if (words >> tid >> value) nice[tid] = value;
    }
    return nice;
  }

 private:
  testing::ReadyChild child_;
};

TEST(LinuxProcessControlTest, EveryThreadOfAProcessIsSeenByPs) {
  LinuxProcessControl process;
  ThreadedChild child(4, false);
  ASSERT_TRUE(child.ready());
  // Main and four threads, and any a sanitizer's runtime runs in the child.
  const std::map<int, int> before = child.PsNice();
  ASSERT_GE(before.size(), 5u);
  ASSERT_LE(before.size(), 5u + testing::kSanitizerThreads);
  for (int nice : {7, -3, 19}) {
    SCOPED_TRACE(nice);
    ASSERT_EQ(process.setpriority(PRIO_PROCESS_WHICH, child.pid(), nice), 0);
    const std::map<int, int> after = child.PsNice();
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [tid, value] : after) EXPECT_EQ(value, nice) << "thread " << tid;
  }
}

TEST(LinuxProcessControlTest, ThreadsStartingAndEndingDuringTheWalkAreNoFailure) {
  LinuxProcessControl process;
  ThreadedChild child(3, true);
  ASSERT_TRUE(child.ready());
  // The long-lived threads (main, three sleepers, the starter) are those ps lists twice
  // a while apart; the starter's short-lived ones come and go between.
  std::map<int, int> lasting = child.PsNice();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::map<int, int> later = child.PsNice();
  std::erase_if(lasting, [&](const auto& entry) { return !later.contains(entry.first); });
  ASSERT_GE(lasting.size(), 5u);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const int nice = round % 2 == 0 ? 6 : 9;
    ASSERT_EQ(process.setpriority(PRIO_PROCESS_WHICH, child.pid(), nice), 0);
    // Every thread that lived through the walk shows it. A short-lived one is not held
    // to it: one the starter made just before its own renice may still be listed by ps
    // without the walk having seen it.
    const std::map<int, int> after = child.PsNice();
    for (const auto& [tid, value] : lasting) {
      ASSERT_TRUE(after.contains(tid)) << "thread " << tid;
      EXPECT_EQ(after.at(tid), nice) << "thread " << tid;
    }
  }
}

TEST(LinuxProcessControlTest, PidZeroIsEveryThreadOfTheCallingProcess) {
  const auto outcome = testing::RunInChild([] {
    std::thread other([] { for (;;) ::pause(); });
    other.detach();
    LinuxProcessControl process;
    if (process.setpriority(PRIO_PROCESS_WHICH, 0, 8) != 0) ::_exit(1);
    std::map<int, int> nice;
    for (const std::string& line :
         ThreadedChild::Lines("ps -L -o tid=,nice= -p " + std::to_string(::getpid()))) {
      std::istringstream words(line);
      int tid = 0, value = 0;
      if (words >> tid >> value) nice[tid] = value;
    }
    if (nice.size() < 2 || nice.size() > 2 + testing::kSanitizerThreads) ::_exit(2);
    for (const auto& [tid, value] : nice) {
      if (value != 8) ::_exit(3);
    }
    // A thread started now takes the process's value.
    std::thread([] {
      (void)::setpriority(PRIO_PROCESS, 0, 0);
      AdoptDaemonNice();
      ::_exit(::getpriority(PRIO_PROCESS, 0) == 8 ? 0 : 4);
    }).join();
    ::_exit(5);
  });
  EXPECT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

// Runs the daemon's start-up over the real runtime with no listener and no exit, so
// the real reaper is installed as the daemon installs it. The objects live until the
// child process ends.
void StartWithoutListener(LinuxRuntime& runtime) {
  struct NoListener final : MessagingService {
    std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view) override { return nullptr; }
    void dispatch_main() override {}
  };
  struct NoExit final : ProcessRuntime {
    explicit NoExit(LinuxRuntime& real) : real_(real) {}
    int sigaction(int signum, void (*h)(int)) override { return real_.sigaction(signum, h); }
    int waitpid(int pid, int* status, int options) override { return real_.waitpid(pid, status, options); }
    kern_return_t mach_timebase_info(Timebase* info) override {
      *info = Timebase{1, 1};
      return kKernSuccess;
    }
    kern_return_t thread_policy_set(const TimeConstraintPolicy&) override { return kKernSuccess; }
    void exit(int) override {}
    int pause() override { return -1; }
    LinuxRuntime& real_;
  };
  static NoListener messaging;
  static NoExit runtime_no_exit(runtime);
  static LinuxProcessControl process;
  static SyslogLog log(false);
  static ServicePlatform platform{messaging, runtime_no_exit, process, log};
  static PeerRegistry registry("x", log, runtime_no_exit);
  static std::vector<Command> commands;
  char* argv[] = {nullptr};
  ServiceMain(0, argv, ServiceSettings{"x"}, platform, registry, commands);
}

TEST(LinuxRuntimeTest, ReaperCollectsEndedChildrenFromTheSignal) {
  const auto outcome = testing::RunInChild([] {
    LinuxRuntime runtime;
    // Installs the real reaper through the same path the daemon takes.
    StartWithoutListener(runtime);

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

TEST(LinuxRuntimeTest, ReaperWithoutChildrenKeepsErrno) {
  const auto outcome = testing::RunInChild([] {
    LinuxRuntime runtime;
    errno = 0;
    const int pid = runtime.waitpid(-1, nullptr, WNOHANG_OPTIONS);
    if (pid != -1 || errno != ECHILD) ::_exit(2);
    // The reaper over the real runtime, as the signal runs it: the interrupted code's
    // errno survives the ECHILD of its wait.
    StartWithoutListener(runtime);
    errno = 1234;
    ChildReaper(SIGCHLD);
    ::_exit(errno == 1234 ? 0 : 1);
  });
  EXPECT_EQ(outcome.status, 0);
}

// The main thread's class reserves no CPU bandwidth (nothing the kernel must fit on the
// CPUs left when one goes offline) and stays with the thread that asked: a thread it
// starts afterwards is a normal one. In a child, so that the class does not outlive the
// test.
TEST(LinuxRuntimeTest, TimeConstraintPolicyIsALowRealTimeClassResetOnFork) {
  if (::geteuid() != 0) GTEST_SKIP() << "a real-time class needs root";
  const auto outcome = testing::RunInChild([] {
    LinuxRuntime runtime;
    if (runtime.thread_policy_set(TimeConstraintPolicy{0, 5'000'000, 10'000'000, 0}) != kKernSuccess) ::_exit(2);
    sched_param param{};
    if (::sched_getscheduler(0) != (SCHED_FIFO | SCHED_RESET_ON_FORK)) ::_exit(3);
    if (::sched_getparam(0, &param) != 0 || param.sched_priority != 1) ::_exit(4);
    int started = -1;
    std::thread([&] { started = ::sched_getscheduler(0); }).join();
    ::_exit(started == SCHED_OTHER ? 0 : 5);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << "2 refused, 3 not SCHED_FIFO reset on fork, 4 not priority 1, 5 inherited";
}

TEST(SyslogLogTest, WritesWholeLinesToStandardError) {
  const auto outcome = testing::RunInChild([] {
    SyslogLog log(true);
    log.syslog(LOG_NOTICE_PRIORITY, "Starting: /x");
    log.syslog(LOG_NOTICE_PRIORITY, "second line");
    ::_exit(0);
  });
  EXPECT_EQ(outcome.stderr_text, "Starting: /x\nsecond line\n");
}

// A Unix socket bound at `path`, of `type`; listening when it is a stream socket.
int BindLogSocket(const std::string& path, int type) {
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
    ADD_FAILURE() << "binding " << path << ": " << std::strerror(errno);
  }
  return fd;
}

TEST(SyslogLogTest, StandardErrorTakesTheLinesWhereNoSyslogListensDecidedOnce) {
  enum class Socket { kNone, kDatagram, kStream, kStale, kRegularFile };
  struct Case {
    const char* name;
    Socket before;     // what is at the log socket's path when the sink is made
    Socket after;      // and what is there when it writes
    bool also_stderr;
    bool to_syslog;    // the decision
    bool on_stderr;    // each line once on standard error (never twice)
  };
  const Case cases[] = {
      {"no log socket", Socket::kNone, Socket::kNone, false, false, true},
      {"no log socket, also standard error", Socket::kNone, Socket::kNone, true, false, true},
      {"a datagram listener", Socket::kDatagram, Socket::kDatagram, false, true, false},
      {"a datagram listener, also standard error", Socket::kDatagram, Socket::kDatagram, true,
       true, true},
      {"a stream listener", Socket::kStream, Socket::kStream, false, true, false},
      {"a socket file nobody listens on", Socket::kStale, Socket::kStale, false, false, true},
      {"a regular file", Socket::kRegularFile, Socket::kRegularFile, false, false, true},
      {"a listener that comes later", Socket::kNone, Socket::kDatagram, false, false, true},
      {"a listener that goes away", Socket::kDatagram, Socket::kNone, false, true, false},
  };
  char dir_template[] = "/tmp/privhelper-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string path = std::string(dir_template) + "/log";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int listener = -1;
    const auto place = [&](Socket what) {
      if (listener >= 0) ::close(listener);
      listener = -1;
      ::unlink(path.c_str());
      switch (what) {
        case Socket::kNone: break;
        case Socket::kDatagram: listener = BindLogSocket(path, SOCK_DGRAM); break;
        case Socket::kStream: listener = BindLogSocket(path, SOCK_STREAM); break;
        case Socket::kStale: ::close(BindLogSocket(path, SOCK_DGRAM)); break;
        case Socket::kRegularFile: testing::WriteFile(path, "", 0644); break;
      }
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    place(c.before);
    SyslogLog log(c.also_stderr, path, pipe_fds[1]);
    place(c.after);
    EXPECT_EQ(log.to_syslog(), c.to_syslog);
    log.syslog(LOG_NOTICE_PRIORITY, "cmd: /x");
    log.syslog(LOG_NOTICE_PRIORITY, "second line");
    ::close(pipe_fds[1]);
    std::string written(256, '\0');
    const ssize_t n = ::read(pipe_fds[0], written.data(), written.size());
    written.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(pipe_fds[0]);
    EXPECT_EQ(written, c.on_stderr ? "cmd: /x\nsecond line\n" : "");
    place(Socket::kNone);
  }
  ::rmdir(dir_template);
}

}  // namespace
}  // namespace privhelper::linux_platform
