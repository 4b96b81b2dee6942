// privhelperctl against the real daemon: each subcommand's values checked against
// /proc and procps, its JSON parsed back, and every error path with its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"
#include "support/sanitizer.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using CtlRun = testing::ProgramRun;
using testing::RunProgram;

// The program path and --socket go in front, so a caller passes just the subcommand and its
// options: {"name", "1"} runs as PRIVHELPER_CTL --socket PATH name 1. `args` is taken by value, so
// the insertion leaves the caller's vector alone.
CtlRun Ctl(const std::string& socket, std::vector<std::string> args) {
  args.insert(args.begin(), {PRIVHELPER_CTL, "--socket", socket});
  return RunProgram(args);
}

// Reads up to end of file without asking for the size, which /proc files report as 0. A path that
// cannot be opened yields an empty string and no error; the polling in Child leans on this while
// the process is still changing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Strips newlines and spaces from the end but only spaces from the front. Tabs stay, so a caller
// reading /proc/PID/status has to skip them itself.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// `ps -o FIELD= -p PID`, trimmed.
std::string Ps(const char* field, pid_t pid) {
  // The "=" after the field name gives the column an empty header, so ps prints the bare value;
  // Trim then drops the padding and the newline.
  return Trim(testing::CommandOutput(std::string("ps -o ") + field + "= -p " + std::to_string(pid)));
}

// A child that runs a program with the given arguments and environment, killed and
// reaped at the end; `setup` runs in the child before the program starts.
class Child {
 public:
  // argv[0] doubles as the path to execute, and `comm` is the name the process must show in
  // /proc/PID/comm before the constructor returns. The two may differ: a shell can execute another
  // program or rename itself first. On return the caller may read /proc at once, since the process
  // has settled.
  Child(std::vector<std::string> argv, std::vector<std::string> env, const std::string& comm,
        int nice_value = 0) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpriority(PRIO_PROCESS, 0, nice_value);
      // execve wants arrays of char pointers ending in a null pointer. They point into `argv` and
      // `env`, which stay alive in the child until the new program replaces it. execve returns
      // only on failure, and _exit then ends the child without running the test binary's own exit
      // handlers.
      std::vector<char*> args, envp;
      for (auto& a : argv) args.push_back(a.data());
      for (auto& e : env) envp.push_back(e.data());
      args.push_back(nullptr);
      envp.push_back(nullptr);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    // Ready once the program has replaced the forked test and waits in its sleep: before
    // that the loader may still hold a library open.
    const std::string proc = "/proc/" + std::to_string(pid_);
    const bool started = PollUntil([&] {
      // In "1234 (sleep) S 1 ..." the name stands in parentheses and may itself hold a ')', so the
      // last one in the line marks its end. The four characters from there must be ") S ", the
      // state of an interruptible sleep. An empty read gives npos and simply means another round.
      const std::string stat = ReadText(proc + "/stat");
      const std::size_t close = stat.rfind(')');
      const bool sleeping = close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
      return Trim(ReadText(proc + "/comm")) == comm && sleeping;
    });
    // A constructor has no result to return, and the ASSERT macros cannot be used in one. The
    // failure is recorded here and the test goes on, so later checks may fail as well.
    if (!started) ADD_FAILURE() << "child did not start " << comm;
  }
  // One object owns one process: a copy would kill and reap the same pid a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // A failed fork leaves -1 in pid_, and kill(-1) would signal every process the test may reach.
    // After TermSignal has reaped the child, the kernel may give its pid to a stranger, so nothing
    // is sent then either.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  std::string pid_text() const { return std::to_string(pid_); }
  // The signal that ended it, within `timeout`; 0 when it did not end that way.
  int TermSignal(std::chrono::milliseconds timeout) {
    // With WNOHANG, waitpid returns 0 while the child still runs, and PollUntil asks again. On a
    // timeout reaped_ stays false, so the destructor still kills and collects the child. A normal
    // exit also gives 0, but by then the child has been reaped.
    int status = 0;
    if (!PollUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout)) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

 private:
  pid_t pid_ = -1;
  // Set once waitpid has collected the child; from then on pid_ no longer belongs to this object.
  bool reaped_ = false;
};

// execve does not search PATH, so a full path is needed. The args test also expects this exact
// string back as the first argument.
std::string SleepPath() { return std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep"; }

// Ten minutes of sleep outlast the checks made on it. The environment holds one value with a space
// and one empty value, both of which the args test expects back in this order. Child cannot be
// copied; returning it works because the object is built directly in the caller's variable.
Child Sleeper(int nice_value = 0) {
  return Child({SleepPath(), "600"}, {"PRIVHELPER_E2E=a b", "EMPTY="}, "sleep", nice_value);
}

// The `false` turns exceptions off, so malformed text becomes a discarded value. The check then
// fails with the program's output in the message instead of an exception ending the test.
Json ParseJson(const CtlRun& run) {
  Json json = Json::parse(run.out, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << run.out;
  return json;
}

// GoogleTest builds a new fixture for each test, so each one has its own daemon and may stop it or
// read its log without touching the others. When the assertion in SetUp fails, the test body does
// not run.
class CtlE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log(); }

  CtlRun Run(std::vector<std::string> args) { return Ctl(daemon_.socket_path(), std::move(args)); }

  // This daemon build admits privhelperctl. RefusedByAdmission starts a different one that does
  // not.
  DaemonProcess daemon_{PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET};
};

// The proof is the child's wait status, not what the tool prints about itself. The cases cover the
// default, a lower-case name with its SIG prefix, a name without the prefix, and a number.
TEST_F(CtlE2eTest, KillSendsTheNamedSignal) {
  struct Case {
    const char* signal;  // nullptr: the default
    int expected;
  };
  // Each of these signals ends a process that has not handled it, which the check requires:
  // TermSignal reports nothing but death by a signal.
  for (const Case& c : {Case{nullptr, SIGTERM}, Case{"sigkill", SIGKILL}, Case{"HUP", SIGHUP},
                        Case{"10", SIGUSR1}}) {
    SCOPED_TRACE(c.signal ? c.signal : "default");
    // Every case ends its child, so each needs a new one.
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
  // 0 is the successful result of the kill itself; the Python example below shows -1 for a refused
  // pid.
  EXPECT_EQ(json["kill"], 0);
}

TEST_F(CtlE2eTest, ReniceIsSeenByPs) {
  Child child = Sleeper();
  // 19 and -20 are the two ends of the nice range. The steps go up and then down on one process,
  // and lowering a nice value takes privilege, which the daemon supplies.
  for (int nice : {7, 19, -3, -20}) {
    SCOPED_TRACE(nice);
    const CtlRun run = Run({"renice", child.pid_text(), std::to_string(nice)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Ps("ni", child.pid()), std::to_string(nice));
    // What the process has now, as the daemon read it back.
    EXPECT_EQ(run.out, "process " + child.pid_text() + ": nice value now " + std::to_string(nice) + "\n");
  }
  const CtlRun run = Run({"renice", child.pid_text(), "4", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(Ps("ni", child.pid()), "4");
  const Json json = ParseJson(run);
  EXPECT_EQ(json["priority"], 4);
  EXPECT_EQ(json["nice"], 4);
  EXPECT_EQ(json["setpriority"], "OK");
}

// privhelperctl renice on a process of four threads: every thread, as `ps -L` shows it.
TEST_F(CtlE2eTest, ReniceChangesEveryThreadOfAProcess) {
  // On Linux a nice value belongs to a thread, not to the whole process, so changing only the main
  // thread would leave the others as they were. The child reports ready after it has started its
  // three extra threads, hence all of them exist when renice runs.
  testing::ReadyChild child([](const std::function<void()>& ready) {
    for (int i = 0; i < 3; ++i) std::thread([] { for (;;) ::pause(); }).detach();
    ready();
  });
  ASSERT_TRUE(child.ready());
  const pid_t pid = child.pid();
  const CtlRun run = Run({"renice", std::to_string(pid), "12"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream threads(testing::CommandOutput("ps -L -o tid=,nice= -p " + std::to_string(pid)));
  int count = 0;
  // ps -L prints one "tid nice" pair for each thread. The loop reads pairs until the text ends and
  // counts them, which lets the bounds below catch an empty listing.
  for (std::string tid, nice; threads >> tid >> nice; ++count) EXPECT_EQ(nice, "12") << "thread " << tid;
  // Four is the main thread plus the three started above. A sanitizer runtime may add threads of
  // its own, and the upper bound leaves room for them.
  EXPECT_GE(count, 4);
  EXPECT_LE(count, 4 + testing::kSanitizerThreads);
}

// A pid that no process has: past the kernel's limit.
std::string UnusedPid() {
  // With a limit of 32768 this gives 32769. The number still fits a 32-bit pid, so privhelperctl
  // accepts it as an argument and the failure comes from looking the process up, not from the
  // argument check.
  return std::to_string(std::stol(ReadText("/proc/sys/kernel/pid_max")) + 1);
}

// These are well-formed requests that fail, which is status 1 as opposed to the 2 of a bad
// argument. Standard output must stay empty, so that a script reading it never takes an error for
// a result.
TEST_F(CtlE2eTest, FailureRepliesExitOne) {
  const std::string nobody = UnusedPid();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Every command on a pid no process has says so, as the client libraries do
  // (the daemon answers "files" with an empty list: the kernel tells).
  const std::vector<Case> cases = {
      {{"kill", nobody}, "could not send TERM to process $: no such process"},
      {{"renice", nobody, "5"}, "could not set the nice value of process $ to 5: no such process"},
      {{"files", nobody}, "pidfiles for process $: no such process"},
      {{"name", nobody}, "pidname for process $: no such process"},
      {{"info", nobody}, "pidinfo for process $: no such process"},
      {{"args", nobody}, "arguments for process $: no such process"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CtlRun run = Run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string message = c.message;
    // '$' stands for the pid, which is known only at run time. With 32769, "pidname for process $"
    // becomes "pidname for process 32769".
    message.replace(message.find('$'), 1, nobody);
    EXPECT_EQ(run.err, "privhelperctl: " + message + "\n");
  }
}

TEST_F(CtlE2eTest, BadArgumentsExitTwoWithUsageOnStderr) {
  // The numbers sit just past their limits: nice values run from -20 to 19, 2147483648 is one more
  // than the largest 32-bit signed integer, and 4294967297 is 2^32 + 1, which would turn into pid
  // 1 if it were cut to 32 bits.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kill"}, {"kill", "1", "NOSUCH"}, {"renice", "x", "1"},
                                             {"set-cpus"}, {"throttle", "maybe"}, {"nosuch"},
                                             {"raw", "not json"},
                                             // Checked before anything is sent: never wrapped or clamped.
                                             {"renice", "1", "20"}, {"renice", "1", "-21"},
                                             {"renice", "1", "4294967297"}, {"name", "4294967297"},
                                             {"kill", "2147483648"}, {"files", "0"},
                                             // The daemon would not answer: said at once.
                                             {"raw", "{\"pid\": 1}"}, {"raw", "{\"kill\": 1, \"pid\": 0}"}}) {
    SCOPED_TRACE(args[0]);
    const CtlRun run = Run(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the wording is left open.
    EXPECT_EQ(run.err.rfind("privhelperctl: ", 0), 0u) << run.err;
  }
  // Help that was asked for is a success: status 0, and the text goes to standard output, unlike
  // the usage errors above.
  const CtlRun help = Run({"renice", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: privhelperctl renice"), std::string::npos) << help.out;
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(CtlE2eTest, QuitEndsTheDaemon) {
  const CtlRun run = Run({"quit"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The reply alone would not show that the process ended, so the test waits for the daemon's own
  // exit status.
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

TEST(CtlErrorsTest, NoDaemonAtTheSocket) {
  // The directory does not exist either, so connecting fails with ENOENT, whose text appears in
  // the message below. No fixture is used, because this test needs no daemon.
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
  // Signal 0 only asks whether the process exists and delivers nothing, so pid 1 would come to no
  // harm even if the daemon did accept the request.
  const CtlRun run = Ctl(other.socket_path(), {"kill", "1", "0"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, "");
  // What the client knows, and where to look; never a requirement, which it cannot know
  // (a policy file or polkit may have refused it).
  for (const char* words : {"closed the connection without answering: it refused this client",
                            "journalctl -t privhelperd", "privhelper-clients(5)"}) {
    EXPECT_NE(run.err.find(words), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.err.find("requirement"), std::string::npos) << run.err;
}

// Refused before connecting: exit status 2, not the timeout's 5.
TEST_F(CtlE2eTest, RawWithoutACommandKeyIsRefusedAtOnce) {
  // "pid" alone is a parameter, not a command. The message must also mention "pidname", one of the
  // keys that would have been accepted.
  const CtlRun run = Run({"raw", "{\"pid\": 1}"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("the request names no command"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("pidname"), std::string::npos) << run.err;
}

// A socket whose listener never answers (the kernel accepts into its backlog).
TEST(CtlErrorsTest, NoReplyInTimeExitsFive) {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal. A new directory for each run keeps two runs from fighting over one
  // socket path.
  char dir[] = "/tmp/privhelper-silent-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/silent.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy adds no terminator. The address was zeroed above and its last byte is left out of
  // the copy, so the path always ends in a zero byte.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Once the socket listens, the kernel completes a client's connect without any accept. The
  // client therefore connects and sends, and its only trouble is the missing answer.
  ASSERT_EQ(::listen(listener, 4), 0);
  // The request names a command, so it passes the check that RawWithoutACommandKeyIsRefusedAtOnce
  // tests and does reach the wait of one second.
  const CtlRun run = Ctl(path, {"--timeout", "1", "raw", "{\"pidname\": \"\", \"pid\": 1}"});
  ::close(listener);
  ::unlink(path.c_str());
  ::rmdir(dir);
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.err, "privhelperctl: no reply from privhelperd within 1 s\n");
}

TEST(VersionTest, BothProgramsAnswerVersion) {
  struct Case {
    const char* program;
    const char* name;
  };
  for (const Case& c : {Case{PRIVHELPER_CTL, "privhelperctl"}, Case{PRIVHELPER_CTL_TEST_DAEMON, "privhelperd"}}) {
    SCOPED_TRACE(c.name);
    // Neither program is given a socket here, and no daemon is running for the client: --version
    // has to work by itself.
    const CtlRun run = RunProgram({c.program, "--version"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(c.name) + " " + std::string(settings::Version) + "\n");
    EXPECT_EQ(run.err, "");
  }
}


// Splits the stat line of a live process. The name may contain spaces and parentheses, so plain
// splitting could shift the columns; the split begins two characters after the last ')' instead.
// The first two entries are only placeholders, not the real pid and name.
std::vector<std::string> ProcStatFields(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields = {"pid", "comm"};  // so that fields[i] is man proc's field i+1
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

TEST_F(CtlE2eTest, InfoMatchesProcAndPs) {
  // A nice value other than the default shows that the field is really read and not just left at
  // 0.
  Child child = Sleeper(3);
  const CtlRun run = Run({"--json", "info", child.pid_text()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = ParseJson(run);
  const Json& bsd = json["pidinfo"];
  EXPECT_EQ(bsd["pid"], child.pid());
  EXPECT_EQ(bsd["ppid"], ::getpid());
  EXPECT_EQ(bsd["uid"], ::geteuid());
  EXPECT_EQ(bsd["ruid"], ::getuid());
  EXPECT_EQ(bsd["gid"], ::getegid());
  EXPECT_EQ(bsd["comm"], "sleep");
  EXPECT_EQ(bsd["nice"], 3);
  EXPECT_EQ(bsd["status"], 3);  // sleeping
  EXPECT_EQ(bsd["pgid"], ::getpgid(child.pid()));
  // Start time: boot time plus the start in clock ticks; whole seconds may round apart.
  const std::vector<std::string> stat = ProcStatFields(child.pid());
  const std::string proc_stat = ReadText("/proc/stat");
  // The 6 skips "btime " itself, and stol stops at the end of that line.
  const long btime = std::stol(proc_stat.substr(proc_stat.find("btime ") + 6));
  // stat[21] counts clock ticks from boot to the start of the process. At 100 ticks a second,
  // 12345 means 123.45 seconds after boot.
  const double start = static_cast<double>(btime) + std::stod(stat[21]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(bsd["start_sec"].get<double>(), start, 1.5);

  const Json& task = json["taskinfo"];
  // ps reports sizes in KiB and the daemon in bytes.
  EXPECT_EQ(task["virtual_size"], std::stoull(Ps("vsz", child.pid())) * 1024);
  // Asleep, its memory does not move: the figure is exactly the one ps reads.
  const std::uint64_t rss = std::stoull(Ps("rss", child.pid())) * 1024;
  EXPECT_EQ(task["resident_size"], rss);
  EXPECT_EQ(task["threadnum"], 1);
  const Json& rusage = json["rusage"];
  EXPECT_EQ(rusage["resident_size"], rss);
  // At 100 ticks a second one tick is 10,000,000 ns. /proc gives CPU time in whole ticks while the
  // record is in nanoseconds, so the two may differ by rounding; two ticks are allowed.
  const double tick_ns = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_NEAR(rusage["user_time"].get<double>(), std::stod(stat[13]) * tick_ns, 2 * tick_ns);
  EXPECT_NEAR(rusage["system_time"].get<double>(), std::stod(stat[14]) * tick_ns, 2 * tick_ns);

  const CtlRun text = Run({"info", child.pid_text()});
  ASSERT_EQ(text.status, 0) << text.err;
  for (const char* line : {"pidinfo\n", "  comm ", " sleep\n", "  nice ", "  status ", "taskinfo\n", "rusage\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  const CtlRun gone = Run({"info", UnusedPid()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("pidinfo for process"), std::string::npos) << gone.err;
}

// The text of info shows every field the daemon has a source for here; those it has
// none for are 0 in the JSON and named on one line instead of rows of zeros; nfiles says
// it is the descriptor table's size.
TEST_F(CtlE2eTest, InfoTextLeavesOutWhatLinuxHasNoSourceFor) {
  Child child = Sleeper(0);
  // Two separate requests, one for each form. The sleeping child changes nothing in between, so
  // the text can be held against the JSON.
  const CtlRun json_run = Run({"--json", "info", child.pid_text()});
  const CtlRun text_run = Run({"info", child.pid_text()});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  ASSERT_EQ(text_run.status, 0) << text_run.err;
  const Json json = ParseJson(json_run);

  // Each section's rows by name, and its "not shown" names.
  std::map<std::string, std::set<std::string>> rows, not_shown;
  std::map<std::string, std::string> values;
  std::istringstream lines(text_run.out);
  std::string line, section;
  const std::string note = "  not shown, 0 (no source on Linux; --json has them): ";
  // A line that does not start with a space opens a section, and the lines after it belong to it.
  // The note also starts with spaces, so it has to be recognised before the branch for ordinary
  // rows, which would otherwise record a row called "not".
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      section = line;
    } else if (line.rfind(note, 0) == 0) {
      std::istringstream names(line.substr(note.size()));
      for (std::string name; names >> name;) not_shown[section].insert(name);
    } else {
      std::istringstream fields(line);
      std::string name, value;
      // The first word is the name and the rest of the line is the value, which may itself contain
      // spaces. "  nice   0" under pidinfo becomes the row "nice" and values["pidinfo.nice"] =
      // "0".
      fields >> name;
      std::getline(fields, value);
      rows[section].insert(name);
      values[section + "." + name] = value.erase(0, value.find_first_not_of(' '));
    }
  }
  for (const char* record : {"pidinfo", "taskinfo", "rusage"}) {
    SCOPED_TRACE(record);
    ASSERT_TRUE(json.contains(record));
    EXPECT_FALSE(not_shown[record].empty()) << text_run.out;
    for (const auto& [name, value] : json[record].items()) {
      const bool shown = rows[record].count(name) == 1, left_out = not_shown[record].count(name) == 1;
      // For two bools "not equal" means exactly one is true: a field that is both shown and listed
      // as left out fails, and so does one that appears nowhere.
      EXPECT_NE(shown, left_out) << name << "\n" << text_run.out;
      // A field without a source is either the number 0 or, where the record holds a string, 32
      // zero digits.
      if (left_out) EXPECT_TRUE(value == 0 || value == std::string(32, '0')) << name << " " << value;
    }
  }
  // The loop above would accept any division between shown and left out. These four names pin down
  // fields that must be on the left-out side.
  for (const auto& [record, name] : std::vector<std::pair<std::string, std::string>>{
           {"pidinfo", "pjobc"}, {"taskinfo", "messages_sent"}, {"taskinfo", "syscalls_mach"},
           {"rusage", "cpu_time_qos_default"}}) {
    EXPECT_EQ(not_shown[record].count(name), 1u) << record << " " << name;
  }
  const std::string status = ReadText("/proc/" + child.pid_text() + "/status");
  // Takes what stands between "FDSize:" and the end of that line. For "FDSize:\t64" this is
  // "\t64", and the tab is skipped in the comparison below.
  const std::string slots = status.substr(status.find("FDSize:") + 7, status.find('\n', status.find("FDSize:")) -
                                                                           status.find("FDSize:") - 7);
  EXPECT_EQ(values["pidinfo.nfiles"],
            slots.substr(slots.find_first_not_of(" \t")) + " (slots of its descriptor table, not its open files)");
}

TEST_F(CtlE2eTest, NameIsTheProcessName) {
  Child child = Sleeper();
  const CtlRun run = Run({"name", child.pid_text()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The expected text comes from the kernel's comm file, not from a constant, so the daemon is
  // compared with /proc itself.
  EXPECT_EQ(run.out, Trim(ReadText("/proc/" + child.pid_text() + "/comm")) + "\n");
  const Json json = ParseJson(Run({"name", child.pid_text(), "--json"}));
  EXPECT_EQ(json["name"], "sleep");
  EXPECT_EQ(json["pid"], child.pid());
  const CtlRun gone = Run({"name", UnusedPid()});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
}

TEST_F(CtlE2eTest, ArgsGiveExecutableArgumentsAndEnvironment) {
  Child child = Sleeper();
  const CtlRun run = Run({"--json", "args", child.pid_text()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = ParseJson(run);
  // The executable is the kernel's resolved path, whereas the first argument is the string passed
  // to execve. Where /bin is a link to /usr/bin the two differ, so each is checked against its own
  // source.
  EXPECT_EQ(json["executable"], std::filesystem::read_symlink("/proc/" + child.pid_text() + "/exe").string());
  EXPECT_EQ(json["arguments"], Json({SleepPath(), "600"}));
  EXPECT_EQ(json["environment"], Json({"PRIVHELPER_E2E=a b", "EMPTY="}));
  const CtlRun text = Run({"args", child.pid_text()});
  ASSERT_EQ(text.status, 0) << text.err;
  // Arguments are numbered from 0, the program's own name, so "600" is number 1.
  EXPECT_NE(text.out.find("  [1]  600\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  PRIVHELPER_E2E=a b\n"), std::string::npos) << text.out;
}

TEST_F(CtlE2eTest, FilesMatchProcFd) {
  char dir[] = "/tmp/privhelper-ctl-files-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string written = std::string(dir) + "/written file";
  // The shell opens descriptor 7 for reading and 8 for appending, then executes sleep in its own
  // place: the pid stays the same and both descriptors stay open. The quotes are needed because
  // the file name has a space. Waiting for the name "sleep" means the listing below is not taken
  // from the shell.
  Child child({"/bin/sh", "-c", "exec 7</etc/hostname 8>>\"" + written + "\"; exec " + SleepPath() + " 600"},
              {}, "sleep");
  // The oracle: every descriptor that names a file-system path.
  std::map<std::int64_t, std::string> expected;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + child.pid_text() + "/fd")) {
    const std::string target = std::filesystem::read_symlink(entry.path()).string();
    // Pipes and sockets have targets such as "pipe:[123]", which do not begin with a slash and are
    // left out.
    if (target.starts_with("/")) expected[std::stoll(entry.path().filename().string())] = target;
  }
  // Checks the oracle before it is used. A missing descriptor would read as an empty string here
  // and stop the test, rather than let two equally incomplete lists agree.
  ASSERT_EQ(expected[7], "/etc/hostname");
  ASSERT_EQ(expected[8], written);

  const CtlRun run = Run({"files", child.pid_text(), "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = ParseJson(run);
  std::map<std::int64_t, std::string> listed;
  for (const Json& file : json["files"]) listed[file["fd"].get<std::int64_t>()] = file["path"];
  EXPECT_EQ(listed, expected);

  const CtlRun text = Run({"files", child.pid_text()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find(" 8  " + written + "\n"), std::string::npos) << text.out;
  const CtlRun gone = Run({"files", UnusedPid()});
  EXPECT_EQ(gone.status, 1);
  std::filesystem::remove_all(dir);
}

TEST_F(CtlE2eTest, RegionIsTheFirstMapping) {
  Child child = Sleeper();
  const std::string maps = ReadText("/proc/" + child.pid_text() + "/maps");
  // A line of maps reads like "55d0c0000000-55d0c0002000 r--p ...". Both addresses are
  // hexadecimal, and stoull stops at the dash or the space. The size here would be 0x2000, or 8192
  // bytes.
  const std::string first = maps.substr(0, maps.find('\n'));
  const std::size_t dash = first.find('-');
  const std::uint64_t start = std::stoull(first.substr(0, dash), nullptr, 16);
  const std::uint64_t end = std::stoull(first.substr(dash + 1), nullptr, 16);
  const std::string perms = first.substr(first.find(' ') + 1, 4);
  const CtlRun run = Run({"--json", "regions", child.pid_text()});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json region = ParseJson(run)["regioninfo"];
  EXPECT_EQ(region["address"], start);
  EXPECT_EQ(region["size"], end - start);
  // Read is 1, write 2 and execute 4, added together: "r-xp" gives 5. The fourth letter, private
  // or shared, has no part in it.
  const int protection = (perms[0] == 'r' ? 1 : 0) | (perms[1] == 'w' ? 2 : 0) | (perms[2] == 'x' ? 4 : 0);
  EXPECT_EQ(region["protection"], protection);
  const CtlRun text = Run({"regions", child.pid_text()});
  ASSERT_EQ(text.status, 0) << text.err;
  // The text line must start with the address range exactly as maps writes it, followed by the
  // first three permission letters.
  EXPECT_EQ(text.out.rfind(first.substr(0, first.find(' ')) + " " + perms.substr(0, 3), 0), 0u) << text.out;
}

TEST_F(CtlE2eTest, PsListsOurChildLikePs) {
  Child child = Sleeper(5);
  // Returned as a set because set_intersection and set_difference below need sorted input.
  const auto ps_pids = [] {
    std::set<std::int64_t> pids;
    std::istringstream in(testing::CommandOutput("ps -e -o pid="));
    for (std::int64_t pid; in >> pid;) pids.insert(pid);
    return pids;
  };
  const std::set<std::int64_t> before = ps_pids();
  const CtlRun run = Run({"ps", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::set<std::int64_t> after = ps_pids();
  const Json rows = ParseJson(run);
  std::set<std::int64_t> ours;
  const Json* mine = nullptr;
  for (const Json& row : rows) {
    ours.insert(row["pid"].get<std::int64_t>());
    // Points into `rows`, which is not changed afterwards and outlives the pointer.
    if (row["pid"] == child.pid()) mine = &row;
  }
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ((*mine)["comm"], "sleep");
  EXPECT_EQ((*mine)["ppid"], ::getpid());
  EXPECT_EQ((*mine)["user"], Ps("user", child.pid()));
  EXPECT_EQ((*mine)["nice"], 5);
  EXPECT_EQ((*mine)["virtual_size"], std::stoull(Ps("vsz", child.pid())) * 1024);
  EXPECT_EQ((*mine)["resident_size"], std::stoull(Ps("rss", child.pid())) * 1024);
  // Every process that ps saw before and after the scan lived through it, so the scan
  // lists it; what came or went meanwhile (a busy machine starts many) may differ.
  std::vector<std::int64_t> stable, missing;
  // With {1, 5, 9} before and {1, 9, 12} after, the lasting processes are {1, 9}. If the daemon's
  // list lacks 9, that is what ends up in `missing`.
  std::set_intersection(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(stable));
  std::set_difference(stable.begin(), stable.end(), ours.begin(), ours.end(), std::back_inserter(missing));
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << stable.size() << " lasting processes missing, first "
                               << (missing.empty() ? 0 : missing.front());
  // Without this, an empty answer from ps would leave nothing to miss and the check above would
  // pass on no evidence.
  EXPECT_GT(stable.size(), 10u);

  const CtlRun text = Run({"ps"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::string header = text.out.substr(0, text.out.find('\n'));
  std::istringstream header_words(header);
  const std::vector<std::string> columns{std::istream_iterator<std::string>(header_words), {}};
  EXPECT_EQ(columns, (std::vector<std::string>{"PID", "PPID", "USER", "NI", "RSS", "VSZ", "COMMAND"}));
  std::istringstream lines(text.out);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string pid, ppid, user, nice;
    words >> pid >> ppid >> user >> nice;
    // The header line is skipped here too, as "PID" is no child's number.
    if (pid != child.pid_text()) continue;
    found = true;
    EXPECT_EQ(ppid, std::to_string(::getpid()));
    EXPECT_EQ(user, Ps("user", child.pid()));
    EXPECT_EQ(nice, "5");
    EXPECT_TRUE(line.ends_with("  sleep")) << line;
  }
  EXPECT_TRUE(found) << text.out;
}

// Names as `ps -e -o comm` prints them, kernel threads' longer names included (e.g.
// pool_workqueue_release, cut to pool_workqueue_ in the 15-byte comm). The record keeps
// 31 bytes of a name. A workqueue worker's name follows the work it runs at the moment
// (kworker/0:1-events, then kworker/0:1-mm_percpu_wq), so those are left out; a process
// that executes another program between the two lists may differ too (two at most).
TEST_F(CtlE2eTest, PsNamesAreThoseOfPs) {
  const CtlRun run = Run({"ps", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string ps_text = testing::CommandOutput("ps -e -o pid=,comm=");
  std::map<std::int64_t, std::string> theirs;
  std::istringstream lines(ps_text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::int64_t pid = 0;
    if (!(words >> pid)) continue;
    std::string name;
    // Skips the padding and then takes the rest of the line, since a process name may contain
    // spaces.
    std::getline(words >> std::ws, name);
    name = Trim(name);
    // " <defunct>" is ten characters long.
    if (name.ends_with(" <defunct>")) name.resize(name.size() - 10);  // ps marks zombies
    theirs[pid] = name;
  }
  std::size_t compared = 0;
  std::vector<std::string> differ;
  std::optional<std::string> pool_name;
  const Json rows = ParseJson(run);
  for (const Json& row : rows) {
    const auto it = theirs.find(row["pid"].get<std::int64_t>());
    // A process that ended or started between the two listings is in only one of them and cannot
    // be compared.
    if (it == theirs.end()) continue;
    const std::string name = row["name"].get<std::string>();
    EXPECT_EQ(row["comm"].get<std::string>(), name.substr(0, 15));
    if (it->second == "pool_workqueue_release") pool_name = name;
    // Both sides must be workers to be skipped. If only one list calls the process a kworker, the
    // names are still compared.
    if (it->second.starts_with("kworker/") && name.starts_with("kworker/")) continue;
    ++compared;
    if (name != it->second.substr(0, 31)) differ.push_back(name + " / ps: " + it->second);
  }
  EXPECT_GT(compared, 10u);
  EXPECT_LE(differ.size(), 2u) << ::testing::PrintToString(differ);
  // Not every kernel has this thread, so its checks apply only when ps listed it. Its 22
  // characters are more than comm can hold and show that the longer name is kept.
  if (pool_name) {
    EXPECT_EQ(*pool_name, "pool_workqueue_release");
    const CtlRun text = Run({"ps"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("  pool_workqueue_release\n"), std::string::npos) << "the table's COMMAND";
  }
}

// Online state of every CPU, put back whatever the test did.
class CpuOnlineGuard {
 public:
  // Records only entries that have an "online" file. A CPU that cannot be switched off may have
  // none, and then there is nothing to put back.
  CpuOnlineGuard() {
    for (const auto& entry : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
      const std::string online = entry.path().string() + "/online";
      if (std::filesystem::exists(online)) saved_[online] = Trim(ReadText(online));
    }
  }
  // Writes only where the state has changed. Running in the destructor, it also covers a test that
  // leaves early through a failed assertion or a skip.
  ~CpuOnlineGuard() {
    for (const auto& [path, value] : saved_) {
      if (Trim(ReadText(path)) != value) std::ofstream(path) << value;
    }
  }
  int online() const {
    return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  }

 private:
  std::map<std::string, std::string> saved_;
};

// Counts the CPUs in the kernel's list format, where both ends of a range belong to it: "0-3,8" is
// 4 + 1 = 5. An empty list gives 0.
int CountCpuList(const std::string& list) {
  int count = 0;
  std::istringstream in(list);
  for (std::string range; std::getline(in, range, ',');) {
    const std::size_t dash = range.find('-');
    count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range.substr(0, dash)) + 1;
  }
  return count;
}

TEST_F(CtlE2eTest, CpusMatchSysfsAndLscpu) {
  const CtlRun run = Run({"cpus", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = ParseJson(run);
  // "possible" covers every CPU the kernel could ever run, including those now offline or absent,
  // so it is the maximum and not the current count.
  EXPECT_EQ(json["logical_cpu_max"], CountCpuList(Trim(ReadText("/sys/devices/system/cpu/possible"))));
  EXPECT_EQ(json["logical_cpu"], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::set<std::string> cores;
  std::istringstream lscpu(testing::CommandOutput("lscpu -p=CORE,SOCKET,ONLINE"));
  for (std::string line; std::getline(lscpu, line);) {
    // Each line describes one logical CPU as core, socket and online state. Two threads of one
    // core print the same line, such as "0,0,Y", and the set keeps it once, which leaves the
    // number of physical cores. Comment lines and offline CPUs are dropped.
    if (!line.starts_with("#") && line.ends_with(",Y")) cores.insert(line);
  }
  EXPECT_EQ(json["physical_cpu"], cores.size());
  int running = 0;
  for (const Json& cpu : json["processors"]) running += cpu["running"] == true ? 1 : 0;
  EXPECT_EQ(running, json["logical_cpu"]);
  const CtlRun text = Run({"cpus"});
  EXPECT_NE(text.out.find("logical   " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + "  available of"),
            std::string::npos)
      << text.out;
}

TEST_F(CtlE2eTest, SetCpusToTheOnlineCountKeepsThemRunning) {
  // Other work shares this machine: ask for what runs now, so nothing is stopped.
  CpuOnlineGuard guard;
  const int online = guard.online();
  const CtlRun run = Run({"--json", "set-cpus", std::to_string(online)});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json json = ParseJson(run);
  EXPECT_EQ(json["setcpu"], "OK");
  EXPECT_EQ(json["cpus"]["logical_cpu"], online);
  EXPECT_EQ(::sysconf(_SC_NPROCESSORS_ONLN), online);
}

TEST_F(CtlE2eTest, SetCpusStopsAndStartsAndCpusShowsIt) {
  // Counted, not matched by index: the daemon's processor order need not be CPU numbers.
  // The kernel may refuse to take a CPU away (EBUSY while deadline-scheduled threads,
  // such as every running daemon's main thread, need its bandwidth); "OK" says only
  // that the walk was made. Either way what set-cpus prints is what the kernel has.
  CpuOnlineGuard guard;
  const int online = guard.online();
  // Taking one CPU away must leave at least one running, and CPU 1 needs an "online" file to be
  // switchable at all.
  if (online < 2 || !std::filesystem::exists("/sys/devices/system/cpu/cpu1/online")) {
    GTEST_SKIP() << "needs two online CPUs, the second hot-pluggable";
  }
  const CtlRun stop = Run({"--json", "set-cpus", std::to_string(online - 1)});
  ASSERT_EQ(stop.status, 0) << stop.err;
  const Json stopped = ParseJson(stop)["cpus"];
  const long now_online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // With 8 CPUs online, the count afterwards is 7 when the kernel agreed and 8 when it refused.
  // Anything else means that too many were stopped.
  EXPECT_LE(now_online, online);
  EXPECT_GE(now_online, online - 1);
  EXPECT_EQ(stopped["logical_cpu"], now_online);
  int running = 0;
  for (const Json& cpu : stopped["processors"]) running += cpu["running"] == true ? 1 : 0;
  EXPECT_EQ(running, now_online);
  EXPECT_EQ(stopped["processors"][0]["running"], true);  // processor 0 always runs
  if (now_online == online) std::printf("note: the kernel kept every CPU online\n");

  // Starting them again goes through privhelperctl, so it is tested as well; the guard is only the
  // fallback if this fails.
  const CtlRun start = Run({"set-cpus", std::to_string(online)});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(::sysconf(_SC_NPROCESSORS_ONLN), online);
  EXPECT_EQ(start.out.find("stopped"), std::string::npos) << start.out;
}

TEST_F(CtlE2eTest, ThrottleFollowsTheKernelsAnswer) {
  // Linux has no such switch, so the write fails with the daemon's log line.
  const bool exists = ::access("/proc/sys/debug/lowpri_throttle_enabled", F_OK) == 0;
  const CtlRun run = Run({"throttle", "on"});
  if (exists) {
    EXPECT_EQ(run.status, 0) << run.err;
    return;
  }
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("refused the low-priority I/O throttle value 1"), std::string::npos) << run.err;
  EXPECT_NE(daemon_.Log().find("sysctlbyname(debug.lowpri_throttle_enabled): No such file or directory"),
            std::string::npos)
      << daemon_.Log();
}

TEST_F(CtlE2eTest, PowerStreamsTheSamplersOutputToItsEnd) {
  // The test daemon's sampler prints its arguments, then "done", and ends.
  const std::string expected = "sampler -s cpu_power --hide-cpu-duty-cycle -n 1 -i 250\ndone\n";
  // The interval reaches the sampler unchanged as "-i 250". The JSON run below gives none, and its
  // expected output shows the default of 1000.
  const CtlRun run = Run({"power", "--interval", "250"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, expected);
  const CtlRun json_run = Run({"--json", "power"});
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  const Json json = ParseJson(json_run);
  EXPECT_GT(json["pid"].get<std::int64_t>(), 0);
  EXPECT_EQ(json["output"], "sampler -s cpu_power --hide-cpu-duty-cycle -n 1 -i 1000\ndone\n");
}

// The test daemon's sampler, replaced for one test and put back whatever happens.
class SamplerSwap {
 public:
  // The original text is read in the initializer list, before the body truncates the same file;
  // the other way round there would be nothing left to restore. Rewriting the file in place keeps
  // its mode, so it stays executable.
  explicit SamplerSwap(const std::string& script) : original_(ReadText(kPath)) {
    std::ofstream(kPath, std::ios::trunc) << script;
  }
  // The file belongs to the build, not to one daemon, so whatever runs the sampler gets the
  // replacement script until this point.
  ~SamplerSwap() { std::ofstream(kPath, std::ios::trunc) << original_; }
  static inline const std::string kPath = std::string(PRIVHELPER_CTL_TOOLS_DIR) + "/sampler";

 private:
  std::string original_;
};

// --watch asks again after each run; a run that prints nothing (here the fourth) is a
// failure that names the program the daemon runs, and ends the watch.
TEST_F(CtlE2eTest, PowerWatchRepeatsAndAnEmptyRunFailsNamingTheSampler) {
  char dir[] = "/tmp/privhelper-ctl-power-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string count = std::string(dir) + "/count";
  // Each sample is a new process, so the run number is kept in a file. Runs 1 to 3 print a line;
  // the fourth prints nothing yet still exits with 0, so the empty output alone must count as the
  // failure.
  const SamplerSwap swap("#!/bin/sh\nn=$(cat '" + count + "' 2>/dev/null || echo 0)\nn=$((n + 1))\n"
                         "echo $n > '" + count + "'\n[ $n -le 3 ] && echo \"run $n $*\"\nexit 0\n");
  const CtlRun run = Run({"power", "--watch", "--interval", "5"});
  EXPECT_EQ(run.status, 1);
  const std::string args = " -s cpu_power --hide-cpu-duty-cycle -n 1 -i 5\n";
  // What the first three runs printed has already been passed on when the fourth fails, and it
  // stays on standard output.
  EXPECT_EQ(run.out, "run 1" + args + "run 2" + args + "run 3" + args);
  EXPECT_NE(run.err.find("the power sampler printed nothing: privhelperd runs " PRIVHELPER_BUILT_POWER_SAMPLER),
            std::string::npos)
      << run.err;
  std::filesystem::remove_all(dir);

  const CtlRun json_run = Run({"--json", "power"});  // the count is gone: run 1 again
  EXPECT_EQ(json_run.status, 0) << json_run.err;
  EXPECT_EQ(ParseJson(json_run)["output"], "run 1" + std::string(" -s cpu_power --hide-cpu-duty-cycle -n 1 -i 1000\n"));
}

TEST_F(CtlE2eTest, BootRunsTheScriptWithItsFourArguments) {
  char dir[] = "/tmp/privhelper-ctl-boot-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string script = std::string(dir) + "/boot script";
  const std::string out = std::string(dir) + "/out";
  // The script prints each argument on a line of its own. The temporary stream closes the file at
  // the end of this statement, which has to happen before the script runs: Linux refuses to
  // execute a file that is open for writing.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << out << "'\n";
  ::chmod(script.c_str(), 0755);
  // The path has a space, and the arguments hold a space, a variable, a quote and a command
  // separator. Any shell between here and the script would alter them; the comparison below wants
  // them back byte for byte.
  const CtlRun run = Run({"boot", script, "a b", "$HOME", "q\"uote", "; true"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadText(out), "a b\n$HOME\nq\"uote\n; true\n");
  std::filesystem::remove_all(dir);
}

// Printable ASCII and line ends only: nothing a terminal would obey.
bool PlainLines(const std::string& text) {
  // Besides ESC and CR this rejects tab, DEL (0x7f) and every byte from 0x80 up, so UTF-8 text
  // fails too unless it was escaped.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\n' || (b >= 0x20 && b < 0x7f);
  });
}

// A file name cannot contain a slash. The same replacement is applied to the raw and to the shown
// text, so a file made from one can be looked up by the other.
std::string NoSlash(std::string text) {
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// One string as a process supplies it in `raw`, and in `shown` the escape expected for it in the
// text and in the decoded JSON alike.
struct HostileCase {
  const char* name;
  std::string raw;
  std::string shown;
};

// Any user names its process, its arguments, its environment and the files it opens:
// every one of them reaches root's terminal escaped (and the log line of a boot script
// too), while --json keeps the exact text.
TEST_F(CtlE2eTest, HostileStringsAreEscapedForPeopleAndInJson) {
  // Some literals are split in two because a hex escape takes every hex digit that follows:
  // "\x9b2J" would be read as one overlong escape, while "\x9b" "2J" is the byte followed by two
  // characters.
  const std::vector<HostileCase> table = {
      {"ESC sequences", "\x1b[1A\x1b[2Khid", "\\e[1A\\e[2Khid"},
      {"CR", "over\rwrite", "over\\rwrite"},
      {"LF forging a line", "x\nStarting: /sbin/fake", "x\\nStarting: /sbin/fake"},
      {"BEL", "ring\a", "ring\\a"},
      {"invalid UTF-8", "bad\xff\xc3(", "bad\\xff\\xc3("},
      {"a C1 CSI", "raw\xc2\x9b" "2J", "raw\\xc2\\x9b2J"},
      {"a bidirectional override", "exe.\xe2\x80\xae" "ftp.exe", "exe.\\xe2\\x80\\xaeftp.exe"},
  };
  // The name holds a bit of each, within the kernel's 15 bytes.
  const std::string name = "\x1b[2K\r\n\a\xff!x";
  // The raw name ends in "x", neither a space nor a newline, so Trim leaves it whole when Child
  // waits for it to appear in comm.
  const std::string name_shown = "\\e[2K\\r\\n\\a\\xff!x";
  char dir[] = "/tmp/privhelper-ctl-hostile-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  // The shell renames itself and then waits in a FIFO nobody opens: no program of its
  // own is left behind when it is killed.
  const std::string fifo = std::string(dir) + "/wait";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // After -c and the script, "sh" is $0, $1 to $7 are the files to open and $8 is the new name;
  // the raw strings follow and are only carried along. Descriptors 3 to 9 are used because a shell
  // need not accept numbers of two digits in a redirection. printf is built into the shell, so
  // /proc/self is the shell itself.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "exec 7<\"$1\" 8<\"$2\" 9<\"$3\" 6<\"$4\" 5<\"$5\" 4<\"$6\" 3<\"$7\"; "
                                   "printf %s \"$8\" > /proc/self/comm; read x < " + fifo,
                                   "sh"};
  std::vector<std::string> env;
  for (const HostileCase& c : table) {
    const std::string file = std::string(dir) + "/" + NoSlash(c.raw);
    std::ofstream(file) << "x";
    argv.push_back(file);
    env.push_back("E=" + c.raw);
  }
  argv.push_back(name);
  // The raw strings have to come last: the JSON check below finds them by counting back from the
  // end of argv.
  for (const HostileCase& c : table) argv.push_back(c.raw);
  Child child(argv, env, name);

  const CtlRun shown_name = Run({"name", child.pid_text()});
  EXPECT_EQ(shown_name.out, name_shown + "\n");
  const CtlRun args = Run({"args", child.pid_text()});
  const CtlRun files = Run({"files", child.pid_text()});
  const CtlRun info = Run({"info", child.pid_text()});
  const CtlRun ps = Run({"ps"});
  // ps is left out of this loop because it lists the whole machine; only the child's own name is
  // looked for in its output.
  for (const CtlRun* run : {&shown_name, &args, &files, &info}) {
    EXPECT_EQ(run->status, 0) << run->err;
    EXPECT_TRUE(PlainLines(run->out)) << run->out;
  }
  EXPECT_NE(info.out.find(name_shown + "\n"), std::string::npos) << info.out;
  EXPECT_NE(ps.out.find(" " + name_shown + "\n"), std::string::npos) << "ps shows it escaped";
  EXPECT_EQ(ps.out.find(name), std::string::npos) << "ps shows it raw";
  for (const HostileCase& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(args.out.find("]  " + c.shown + "\n"), std::string::npos) << args.out;
    EXPECT_NE(args.out.find("  E=" + c.shown + "\n"), std::string::npos) << args.out;
    EXPECT_NE(files.out.find("  " + std::string(dir) + "/" + NoSlash(c.shown) + "\n"), std::string::npos)
        << files.out;
  }

  // JSON shows them as the text does: a script that prints a field hands the terminal
  // no control. Decoded, each string is the text's escape; the line holds no \u escape.
  const CtlRun json_args_run = Run({"--json", "args", child.pid_text()});
  const CtlRun json_files_run = Run({"--json", "files", child.pid_text()});
  const CtlRun json_name_run = Run({"--json", "name", child.pid_text()});
  for (const CtlRun* run : {&json_args_run, &json_files_run, &json_name_run}) {
    EXPECT_EQ(run->out.find("\\u"), std::string::npos) << run->out;
  }
  EXPECT_EQ(ParseJson(json_name_run)["name"], name_shown);
  const Json json_args = ParseJson(json_args_run);
  const Json json_files = ParseJson(json_files_run);
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    // argv has 4 + 7 + 1 + 7 = 19 entries, so the first raw string is at 19 - 7 = 12.
    EXPECT_EQ(json_args["arguments"][argv.size() - table.size() + i], table[i].shown);
    bool listed = false;
    for (const Json& file : json_files["files"]) {
      listed |= file["path"] == std::string(dir) + "/" + NoSlash(table[i].shown);
    }
    EXPECT_TRUE(listed) << json_files.dump();
  }

  // The daemon's log line for a boot script stays one line.
  std::vector<std::string> boot = {"boot", "/bin/true"};
  // boot takes four arguments. Each joins one of the first four strings with the fifth, the
  // invalid UTF-8, so five kinds of input pass through one log line.
  for (std::size_t i = 0; i < 4; ++i) boot.push_back(table[i].raw + table[4].raw);
  const CtlRun booted = Run(boot);
  EXPECT_EQ(booted.status, 0) << booted.err;
  std::string logged = "cmd: \"/bin/true\"";
  for (std::size_t i = 0; i < 4; ++i) logged += " \"" + table[i].shown + table[4].shown + "\"";
  const std::string log = daemon_.Log();
  EXPECT_NE(log.find(logged + "\n"), std::string::npos) << log;
  // Had the newline been logged as it is, the rest of that argument would stand at the start of a
  // line and look like an entry of the daemon's own.
  EXPECT_EQ(log.find("\nStarting: /sbin/fake"), std::string::npos) << log;
  std::filesystem::remove_all(dir);
}

TEST_F(CtlE2eTest, RemoveLegacyReportsWhatItFound) {
  // The test daemon's older helper lives in a tree of the build.
  const std::string tools = PRIVHELPER_CTL_TOOLS_DIR;
  const std::string plist = tools + "/LaunchDaemons/" + std::string(settings::LegacyHelperLabel) + ".plist";
  // Both directories stay in the build tree between runs, so leftovers from an earlier one are
  // cleared before "nothing found" is tested.
  std::filesystem::remove_all(tools + "/LaunchDaemons");
  std::filesystem::remove_all(tools + "/PrivilegedHelperTools");
  const CtlRun none = Run({"remove-legacy"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No legacy helper\n");

  std::filesystem::create_directories(tools + "/LaunchDaemons");
  // The plist by itself is enough for the helper to count as present. A further request after the
  // removal must find nothing again.
  std::ofstream(plist) << "<plist/>\n";
  const CtlRun removed = Run({"remove-legacy", "--json"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(ParseJson(removed)["reply"], "Legacy helper deleted");
  EXPECT_FALSE(std::filesystem::exists(plist));
  EXPECT_EQ(Run({"remove-legacy"}).out, "No legacy helper\n");
}

TEST(PythonExampleTest, SendsOneRequestAndPrintsTheReply) {
  DaemonProcess daemon(PRIVHELPER_PY_TEST_DAEMON, PRIVHELPER_PY_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  // env sets PYTHONPATH for this one process, so the example imports the module from
  // PRIVHELPER_PYTHON_DIR without changing the test's own environment.
  auto example = [&](const std::string& request) {
    return RunProgram({"/usr/bin/env", "PYTHONPATH=" PRIVHELPER_PYTHON_DIR, "/usr/bin/python3",
                       PRIVHELPER_EXAMPLE_CLIENT, "--socket", daemon.socket_path(), "raw", request});
  };
  // The example sends the request as it is, so the refusal of pid 0 comes from the daemon as a -1
  // in the reply, and the exit status is still 0. privhelperctl stops the same request itself with
  // status 2.
  const CtlRun refused_pid = example("{\"kill\": \"\", \"pid\": 0}");
  EXPECT_EQ(refused_pid.status, 0) << refused_pid.err;
  EXPECT_EQ(refused_pid.out, "{\"kill\": -1}\n");

  Child child = Sleeper();
  const CtlRun sent = example("{\"kill\": \"\", \"pid\": " + child.pid_text() + ", \"signal\": 15}");
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(sent.out, "{\"kill\": 0}\n");
  EXPECT_EQ(child.TermSignal(10s), SIGTERM);

  const CtlRun renice = example("{\"setpriority\": \"\", \"pid\": -5}");
  EXPECT_EQ(renice.out, "{\"setpriority\": \"FAIL\"}\n");

  const CtlRun top = RunProgram({"/usr/bin/env", "PYTHONPATH=" PRIVHELPER_PYTHON_DIR, "/usr/bin/python3",
                                 PRIVHELPER_EXAMPLE_CLIENT, "--socket", daemon.socket_path(), "top", "3"});
  EXPECT_EQ(top.status, 0) << top.err;
  // "top 3" must print three lines exactly, with no header.
  EXPECT_EQ(std::count(top.out.begin(), top.out.end(), '\n'), 3) << top.out;
}

TEST(PythonExampleTest, ReceivesADescriptor) {
  DaemonProcess daemon(PRIVHELPER_PY_TEST_DAEMON, PRIVHELPER_PY_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  const CtlRun run = RunProgram({"/usr/bin/env", "PYTHONPATH=" PRIVHELPER_PYTHON_DIR, "/usr/bin/python3",
                                 PRIVHELPER_EXAMPLE_CLIENT, "--socket", daemon.socket_path(), "raw",
                                 "{\"powermetrics\": \"\", \"sample_interval\": 10}"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json reply = ParseJson(run);
  EXPECT_EQ(reply["reply_powermetrics"], "reply_powermetrics");
  EXPECT_EQ(reply["result"], 1);
  EXPECT_GT(reply["pid"].get<std::int64_t>(), 0);
  // The descriptor passed over the socket is shown as an object with the key "$fd". 0 to 2 are the
  // standard streams, so a newly received one is at least 3.
  EXPECT_GE(reply["fd"]["$fd"].get<int>(), 3);
}

}  // namespace
}  // namespace privhelper::e2e
