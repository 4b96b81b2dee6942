// privhelperctl against the real daemon: each subcommand's values checked against
// /proc and procps, its JSON parsed back, and every error path with its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct CtlRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs privhelperctl with `args` (no shell between), stdout and stderr kept apart.
CtlRun RunProgram(const std::vector<std::string>& args) {
  CtlRun run;
  char err_path[] = "/tmp/privhelper-ctl-err-XXXXXX";
  const int err_fd = ::mkstemp(err_path);
  int out_pipe[2];
  if (err_fd < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_fd, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out_pipe[0], buffer, sizeof(buffer))) > 0) run.out.append(buffer, n);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  ::close(err_fd);
  ::unlink(err_path);
  return run;
}

CtlRun Ctl(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {PRIVHELPER_CTL, "--socket", socket});
  return RunProgram(args);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// `ps -o FIELD= -p PID`, trimmed.
std::string Ps(const char* field, pid_t pid) {
  return Trim(testing::CommandOutput(std::string("ps -o ") + field + "= -p " + std::to_string(pid)));
}

// A child that runs a program with the given arguments and environment, killed and
// reaped at the end; `setup` runs in the child before the program starts.
class Child {
 public:
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& comm,
        int nice_value = 0) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpriority(PRIO_PROCESS, 0, nice_value);
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      args.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    // Ready once the program has replaced the forked test.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Trim(ReadText("/proc/" + std::to_string(pid_) + "/comm")) == comm) return;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "child did not start " << comm;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string pid_text() const { return std::to_string(pid_); }
  // The signal that ended it, within `timeout`; 0 when it did not end that way.
  int TermSignal(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      if (std::chrono::steady_clock::now() >= deadline) return 0;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string SleepPath() { return std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

Child Sleeper(int nice_value = 0) {
  return Child({SleepPath(), "600"}, {"PRIVHELPER_E2E=a b", "EMPTY="}, "sleep", nice_value);
}

Json ParseJson(const CtlRun& run) {
  Json json = Json::parse(run.out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << run.out;
  return json;
}

class CtlE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log(); }

  CtlRun Run(std::vector<std::string> args) { return Ctl(daemon_.socket_path(), std::move(args)); }

  DaemonProcess daemon_{PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET};
};

TEST_F(CtlE2eTest, KillSendsTheNamedSignal) {
  struct Case {
    const char* signal;  // nullptr: the default
    int expected;
  };
  for (const Case& c : {Case{nullptr, SIGTERM}, Case{"sigkill", SIGKILL}, Case{"HUP", SIGHUP},
                        Case{"10", SIGUSR1}}) {
    SCOPED_TRACE(c.signal ? c.signal : "default");
    Child child = Sleeper();
    std::vector<std::string> args = {"kill", child.pid_text()};
    if (c.signal) args.push_back(c.signal);
    const CtlRun run = Run(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(child.TermSignal(10s), c.expected);
    EXPECT_NE(run.out.find("to process " + child.pid_text()), std::string::npos) << run.out;
  }

  Child child = Sleeper();
  const CtlRun run = Run({"--json", "kill", child.pid_text(), "INT"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(child.TermSignal(10s), SIGINT);
  const Json json = ParseJson(run);
  EXPECT_EQ(json["pid"], child.pid());
  EXPECT_EQ(json["signal"], SIGINT);
  EXPECT_EQ(json["signal_name"], "INT");
  EXPECT_EQ(json["kill"], 0);
}

TEST_F(CtlE2eTest, ReniceIsSeenByPs) {
  Child child = Sleeper();
  for (int nice : {7, 19, -3}) {
    SCOPED_TRACE(nice);
    const CtlRun run = Run({"renice", child.pid_text(), std::to_string(nice)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Ps("ni", child.pid()), std::to_string(nice));
  }
  const CtlRun run = Run({"renice", child.pid_text(), "4", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Ps("ni", child.pid()), "4");
  const Json json = ParseJson(run);
  EXPECT_EQ(json["priority"], 4);
  EXPECT_EQ(json["setpriority"], "OK");
}

// A pid that no process has: past the kernel's limit.
std::string UnusedPid() {
  return std::to_string(std::stol(ReadText("/proc/sys/kernel/pid_max")) + 1);
}

TEST_F(CtlE2eTest, FailureRepliesExitOne) {
  const std::string nobody = UnusedPid();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"kill", nobody}, "could not send TERM to process"},
      {{"renice", nobody, "5"}, "could not set the priority of process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CtlRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

TEST_F(CtlE2eTest, BadArgumentsExitTwoWithUsageOnStderr) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kill"}, {"kill", "1", "NOSUCH"}, {"renice", "x", "1"},
                                             {"set-cpus"}, {"throttle", "maybe"}, {"nosuch"},
                                             {"raw", "not json"}}) {
    SCOPED_TRACE(args[0]);
    const CtlRun run = Run(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("privhelperctl: ", 0), 0u) << run.err;
  }
  const CtlRun help = Run({"renice", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: privhelperctl renice"), std::string::npos) << help.out;
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(CtlE2eTest, QuitEndsTheDaemon) {
  const CtlRun run = Run({"quit"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

TEST(CtlErrorsTest, NoDaemonAtTheSocket) {
  const std::string socket = "/tmp/privhelper-ctl-nosuch/none.sock";
  const CtlRun run = Ctl(socket, {"name", "1"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err, "privhelperctl: cannot connect to " + socket +
                         ": No such file or directory; is privhelperd running?\n");
}

TEST(CtlErrorsTest, RefusedByAdmission) {
  // This daemon admits the test binary only, not privhelperctl.
  DaemonProcess other(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
  ASSERT_TRUE(other.Start() && other.WaitUp()) << other.Log();
  const CtlRun run = Ctl(other.socket_path(), {"kill", "1", "0"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find("its admission check refused this client"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the requirement built with this client is: uid 0"), std::string::npos) << run.err;
}

TEST_F(CtlE2eTest, NoReplyInTimeExitsFive) {
  const CtlRun run = Run({"--timeout", "1", "raw", "{\"pid\": 1}"});
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "privhelperctl: no reply from privhelperd within 1 s\n");
}

}  // namespace
}  // namespace privhelper::e2e
