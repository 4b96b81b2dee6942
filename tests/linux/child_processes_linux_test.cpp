// Child processes, pipes and waits of the tool commands, against the real kernel.
#include "platform/linux/child_processes_linux.h"
#include "platform/linux/files_shell_linux.h"
#include "platform/linux/signal_masks_linux.h"
#include "support/polling.h"
#include "support/text_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "fakes/child_process.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;

// A private scratch directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char path[] = "/tmp/privhelper-spawn-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

using testing::PollUntil;
using testing::ReadFile;
using testing::ReadToEnd;
using testing::WriteFile;

// The one-letter state of a process or thread from its stat file, '?' when gone.
char ProcessState(const std::string& stat_path) {
  const std::string stat = ReadFile(stat_path);
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Prints its arguments NUL-terminated into the file named by its first argument.
constexpr const char* kRecorder = "#!/bin/sh\nout=$1\nshift\nprintf '%s\\0' \"$0\" \"$@\" > \"$out\"\n";

// The pid behind a pidfd, as the kernel lists it; -1 when it names no process.
int PidOfPidfd(int pidfd) {
  std::istringstream fdinfo(ReadFile("/proc/self/fdinfo/" + std::to_string(pidfd)));
  for (std::string line; std::getline(fdinfo, line);) {
    if (line.rfind("Pid:", 0) == 0) return std::stoi(line.substr(4));
  }
  return -1;
}

// A child started as the boot script's is: its pidfd, and its pid for the checks.
struct Started {
  int pidfd = -1;
  int pid = -1;
  bool created() const { return pidfd >= 0; }
};

Started Spawnp(LinuxChildProcesses& children, const std::string& file,
               const std::vector<std::string>& argv, const SignalMask& mask = SignalMask{}) {
  Started started;
  if (children.pidfd_spawnp(&started.pidfd, file, SpawnAttributes{mask}, argv) != 0) return {};
  started.pid = PidOfPidfd(started.pidfd);
  return started;
}

// Waits for it as the boot script does and lets go of its pidfd: waitid's result.
int WaitAndClose(LinuxChildProcesses& children, Started& started) {
  const int rc = children.waitid(P_PIDFD_IDTYPE, started.pidfd, WEXITED_OPTIONS);
  children.close(started.pidfd);
  started = Started{};
  return rc;
}

// Starts a tool as the power sampler does: its output into `write_end`, `read_end`
// closed in it. The pid, or -1.
int SpawnInto(LinuxChildProcesses& children, const std::string& path,
              const std::vector<std::string>& argv, int write_end, int read_end) {
  SpawnFileActions actions = {{SpawnFileAction::Kind::kDup2, write_end, STDOUT_FILENO_FD}};
  if (read_end != STDOUT_FILENO_FD) actions.push_back({SpawnFileAction::Kind::kClose, read_end});
  int pid = -1;
  return children.posix_spawn(&pid, path, actions, argv) == 0 ? pid : -1;
}

struct CandidateCase {
  const char* name;
  std::string file;
  const char* path;
  std::vector<std::string> expected;
};

TEST(ChildProcessesLinuxTest, CandidatesFollowTheSearchPath) {
  const std::vector<CandidateCase> cases = {
      {"a slash: itself only", "/opt/x", "/bin", {"/opt/x"}},
      {"relative with a slash", "sub/x", "/bin", {"sub/x"}},
      {"each entry in order", "x", "/a:/b", {"/a/x", "/b/x"}},
      {"empty entries are the working directory", "x", ":/a:", {"x", "/a/x", "x"}},
      {"no search path", "x", nullptr, {"/bin/x", "/usr/bin/x"}},
      {"empty name: nothing", "", "/a", {}},
  };
  for (const CandidateCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExecCandidates(c.file, c.path), c.expected);
  }
}

TEST(ChildProcessesLinuxTest, PipeEndsAreCloseOnExec) {
  LinuxChildProcesses children;
  int fds[2];
  ASSERT_EQ(children.pipe(fds), 0);
  EXPECT_EQ(::fcntl(fds[0], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(children.close(fds[0]), 0);
  EXPECT_EQ(children.close(fds[1]), 0);
  EXPECT_EQ(children.close(fds[1]), -1);
}

TEST(ChildProcessesLinuxTest, ToolOutputReachesThePipeWhichEndsWhenTheToolExits) {
  LinuxChildProcesses children;
  int fds[2];
  ASSERT_EQ(children.pipe(fds), 0);
  // Another child started while this pipe is open, as a concurrent request may: with
  // ends that are not close-on-exec it would keep the write end and the reader would
  // see no end of file until it exits.
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Started other = Spawnp(children, "/bin/sh", {"sh", "-c", "read x < " + fifo});
  ASSERT_TRUE(other.created());

  const int pid = SpawnInto(children, "/bin/echo", {"echo", "one two", "three"}, fds[1], fds[0]);
  ASSERT_GT(pid, 0);
  children.close(fds[1]);
  EXPECT_EQ(ReadToEnd(fds[0]), "one two three\n");
  const char other_state = ProcessState("/proc/" + std::to_string(other.pid) + "/stat");
  EXPECT_TRUE(other_state != 'Z' && other_state != '?') << "the other child still runs";
  children.close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::ofstream(fifo) << "go\n";
  EXPECT_EQ(WaitAndClose(children, other), 0);
}

TEST(ChildProcessesLinuxTest, MissingToolEndsNonZeroWithNoOutput) {
  LinuxChildProcesses children;
  int fds[2];
  ASSERT_EQ(children.pipe(fds), 0);
  const int pid = SpawnInto(children, "/nonexistent/tool", {"tool"}, fds[1], fds[0]);
  ASSERT_GT(pid, 0);
  children.close(fds[1]);
  EXPECT_EQ(ReadToEnd(fds[0]), "");
  children.close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(ChildProcessesLinuxTest, WriteEndThatIsAlreadyStandardOutputStaysOpenInTheTool) {
  // With descriptors 0 and 1 free the pipe gets them, so the write end is already 1 and
  // dup2 would not clear its close-on-exec flag.
  const testing::ChildOutcome outcome = testing::RunInChild([] {
    ::close(STDIN_FILENO);
    ::close(STDOUT_FILENO);
    LinuxChildProcesses children;
    int fds[2];
    if (children.pipe(fds) != 0 || fds[0] != 0 || fds[1] != 1) ::_exit(2);
    const int pid = SpawnInto(children, "/bin/echo", {"echo", "via one"}, fds[1], fds[0]);
    children.close(fds[1]);
    const std::string text = ReadToEnd(fds[0]).value_or("<no end of file>");
    ::waitpid(pid, nullptr, 0);
    std::fputs(text.c_str(), stderr);
    ::_exit(0);
  });
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.stderr_text, "via one\n");
}

// A child's standard output and error are the journal's or nothing, never the daemon's
// own: a script's echo must not read as the daemon's log. The pipe given as a tool's
// output stays its output.
TEST(ChildProcessesLinuxTest, ChildrenWriteNeitherToTheDaemonsOutputNorItsErrors) {
  ScratchDir dir;
  const std::string out = dir / "out";
  // The shell's own 1 and 2, as the child got them.
  // In a pipeline, so the shell itself keeps its descriptors.
  const std::string report = "readlink /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + out;
  const auto targets = [&] {
    std::istringstream lines(ReadFile(out));
    std::vector<std::string> seen;
    for (std::string line; std::getline(lines, line);) seen.push_back(line);
    return seen;
  };
  const auto own = [](const std::string& target) {
    return target == "/dev/null" || target.rfind("socket:[", 0) == 0;
  };
  char own_stderr[256] = {};
  ASSERT_GT(::readlink("/proc/self/fd/2", own_stderr, sizeof own_stderr - 1), 0);

  LinuxChildProcesses children;
  Started script = Spawnp(children, "/bin/sh", {"sh", "-c", report});
  ASSERT_TRUE(script.created());
  ASSERT_EQ(WaitAndClose(children, script), 0);
  std::vector<std::string> seen = targets();
  ASSERT_EQ(seen.size(), 2u);
  for (const std::string& target : seen) {
    EXPECT_TRUE(own(target)) << target;
    EXPECT_NE(target, own_stderr);
  }

  int fds[2];
  ASSERT_EQ(children.pipe(fds), 0);
  const int pid = SpawnInto(children, "/bin/sh", {"sh", "-c", report + "; echo piped"}, fds[1], fds[0]);
  ASSERT_GT(pid, 0);
  children.close(fds[1]);
  EXPECT_EQ(ReadToEnd(fds[0]), "piped\n");
  children.close(fds[0]);
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  seen = targets();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].rfind("pipe:[", 0), 0u) << seen[0];
  EXPECT_TRUE(own(seen[1])) << seen[1];
}

struct ScriptCase {
  const char* name;
  std::string body;  // written to "prog"
  mode_t mode;
  bool runs;
};

// A tmpfs mounted noexec on a fresh directory, unmounted however the test ends.
class NoexecMount {
 public:
  explicit NoexecMount(const std::string& path) : path_(path) {
    ::mkdir(path.c_str(), 0700);
    mounted_ = ::mount("privhelper-noexec", path.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID,
                       "mode=0700") == 0;
  }
  ~NoexecMount() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(ChildProcessesLinuxTest, ScriptsAreRunAsTheirFormatAllows) {
  const std::string record = "printf '%s\\0' \"$0\" \"$@\" > \"$(dirname \"$0\")/../out\"\n";
  // Only "not in an executable format" (ENOEXEC) goes to the shell; a file the kernel
  // may not execute (EACCES) is never run, so root never runs what lacks the x bit.
  const std::vector<ScriptCase> cases = {
      {"shebang, executable", "#!/bin/sh\n" + record, 0755, true},
      {"no shebang: run by /bin/sh", record, 0755, true},
      {"no execute bit: not run", "#!/bin/sh\n" + record, 0644, false},
      {"neither shebang nor execute bit: not run", record, 0600, false},
  };
  for (const bool noexec : {false, true}) {
    for (const ScriptCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (noexec ? ", on a noexec mount" : ""));
      ScratchDir dir;
      const std::string bin = dir / "bin";
      std::optional<NoexecMount> mount;
      if (noexec) {
        mount.emplace(bin);
        ASSERT_TRUE(mount->mounted()) << std::strerror(errno);
      } else {
        ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
      }
      const std::string prog = bin + "/prog";
      WriteFile(prog, c.body, c.mode);
      LinuxChildProcesses children;
      Started child = Spawnp(children, prog, {prog, "a b", "$x;`y`", "\"q\"", "n\nl"});
      ASSERT_TRUE(child.created());
      WaitAndClose(children, child);
      // Nothing on a noexec mount runs, whatever its mode or format.
      const bool runs = c.runs && !noexec;
      const std::string expected = prog + '\0' + "a b" + '\0' + "$x;`y`" + '\0' + "\"q\"" + '\0' + "n\nl" + '\0';
      EXPECT_EQ(ReadFile(dir / "out"), runs ? expected : "");
    }
  }
}

TEST(ChildProcessesLinuxTest, ArgumentZeroAndBytesReachAProgramUnchanged) {
  ScratchDir dir;
  LinuxChildProcesses children;
  // /bin/sh -c 'script' name args: $0 is the argument vector's first entry as given.
  const std::string out = dir / "out";
  Started child = Spawnp(children, 
      "/bin/sh",
      {"/bin/sh", "-c", "printf '%s\\0' \"$0\" \"$@\" > " + out, "zero 0", "' \" $ ; ` \n"});
  ASSERT_TRUE(child.created());
  WaitAndClose(children, child);
  EXPECT_EQ(ReadFile(out), std::string("zero 0") + '\0' + "' \" $ ; ` \n" + '\0');
}

// A name without a slash is looked up along PATH: a directory without it, and one
// whose file may not be executed, are passed over for the next.
TEST(ChildProcessesLinuxTest, NameWithoutSlashIsSearchedAlongThePath) {
  struct Case {
    const char* name;
    bool refused_copy;  // the first directory holds a recorder without execute bits
  };
  for (const Case& c : {Case{"not in the first directory", false}, Case{"not executable there", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    ScratchDir first;
    ScratchDir bin;
    if (c.refused_copy) WriteFile(first / "recorder", "#!/bin/sh\necho refused > \"$1\"\n", 0644);
    WriteFile(bin / "recorder", kRecorder, 0755);
    const char* saved = ::getenv("PATH");
    const std::string saved_path = saved != nullptr ? saved : "";
    ::setenv("PATH", (first.path() + ":" + bin.path()).c_str(), 1);
    LinuxChildProcesses children;
    Started child = Spawnp(children, "recorder", {"recorder", dir / "out", "x"});
    if (saved != nullptr) ::setenv("PATH", saved_path.c_str(), 1);
    ASSERT_TRUE(child.created());
    WaitAndClose(children, child);
    EXPECT_EQ(ReadFile(dir / "out"), bin / "recorder" + '\0' + "x" + '\0');
  }
}

TEST(ChildProcessesLinuxTest, ChildMaskIsTheOneGivenAndTheCallersMaskComesBack) {
  LinuxChildProcesses children;
  LinuxSignalMasks masks;
  SignalMask block;
  ASSERT_EQ(masks.sigemptyset(&block), 0);
  ASSERT_EQ(masks.sigaddset(&block, SIGCHLD_SIGNUM), 0);
  SignalMask before;
  ASSERT_EQ(masks.pthread_sigmask(SIG_BLOCK_HOW, &block, &before), 0);
  sigset_t now;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 1);

  ScratchDir dir;
  Started child = Spawnp(children, 
      "/bin/sh", {"sh", "-c", "grep SigBlk /proc/self/status > " + (dir / "out")}, before);
  ASSERT_TRUE(child.created());
  WaitAndClose(children, child);
  ASSERT_EQ(masks.pthread_sigmask(SIG_SETMASK_HOW, &before, nullptr), 0);
  ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
  EXPECT_EQ(sigismember(&now, SIGCHLD), 0);
  // SIGCHLD is signal 17: bit 16 of the blocked set. The child had the mask before.
  const std::string blocked = ReadFile(dir / "out");
  ASSERT_GE(blocked.size(), 17u);
  const unsigned long bits = std::stoul(blocked.substr(blocked.find_first_of("0123456789abcdef", 7)), nullptr, 16);
  EXPECT_EQ(bits & (1ul << 16), 0ul) << blocked;
}

std::atomic<int> g_sigusr1_count{0};

struct ReaperCase {
  const char* name;
  bool reaper_first;
};

TEST(ChildProcessesLinuxTest, WaitEndsWhetherTheReaperOrTheWaitCollectsTheChild) {
  const std::vector<ReaperCase> cases = {{"the reaper collects it first", true},
                                         {"the wait collects it", false}};
  LinuxChildProcesses children;
  for (const ReaperCase& c : cases) {
    SCOPED_TRACE(c.name);
    Started child = Spawnp(children, "/bin/true", {"true"});
    ASSERT_TRUE(child.created());
    const int pid = child.pid;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    // Ended, not yet collected: the moment a reaper on another thread may act.
    ASSERT_TRUE(PollUntil([&] { return ProcessState(stat) == 'Z'; }));
    if (c.reaper_first) {
      EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), pid) << "the reaper's call";
    }
    // A running child the wait must not take for the collected one, even should the
    // kernel hand it the same pid.
    Started other = Spawnp(children, "/bin/sh", {"sh", "-c", "read x"});
    // The reaper's collection is an end too: ECHILD.
    errno = 0;
    const int waited = WaitAndClose(children, child);
    EXPECT_EQ(waited, c.reaper_first ? -1 : 0);
    EXPECT_EQ(errno, c.reaper_first ? ECHILD : 0);
    EXPECT_EQ(ProcessState(stat), other.pid == pid ? 'S' : '?');
    ASSERT_TRUE(other.created());
    ::kill(other.pid, SIGKILL);
    WaitAndClose(children, other);
  }
}

// What the count of tool runs relies on: a sampler is a child of ours until something
// collects it, and asking says so without collecting it or holding a descriptor.
TEST(ChildProcessesLinuxTest, AskingAboutAChildCollectsNothing) {
  LinuxChildProcesses children;
  int fds[2];
  ASSERT_EQ(children.pipe(fds), 0);
  const int pid = SpawnInto(children, "/bin/sh", {"sh", "-c", "read x"}, fds[1], fds[0]);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(children.waitid(P_PID_IDTYPE, pid, kChildStillOursOptions), 0) << "running";
  ::kill(pid, SIGKILL);
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(PollUntil([&] { return ProcessState(stat) == 'Z'; }));
  EXPECT_EQ(children.waitid(P_PID_IDTYPE, pid, kChildStillOursOptions), 0) << "ended, not collected";
  EXPECT_EQ(ProcessState(stat), 'Z') << "the question collected it";
  EXPECT_EQ(::waitpid(pid, nullptr, 0), pid);
  errno = 0;
  EXPECT_EQ(children.waitid(P_PID_IDTYPE, pid, kChildStillOursOptions), -1) << "collected";
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(children.waitid(P_PID_IDTYPE, 1, kChildStillOursOptions), -1) << "not a child";
  children.close(fds[0]);
  children.close(fds[1]);
}

TEST(ChildProcessesLinuxTest, WaitResumesAfterSignalsUntilTheChildEnds) {
  struct sigaction interrupting {};
  interrupting.sa_handler = [](int) { g_sigusr1_count.fetch_add(1); };
  sigemptyset(&interrupting.sa_mask);
  interrupting.sa_flags = 0;  // no restart: the wait sees EINTR
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGUSR1, &interrupting, &saved), 0);
  g_sigusr1_count = 0;

  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LinuxChildProcesses children;
  Started child = Spawnp(children, "/bin/sh", {"sh", "-c", "read x < " + fifo});
  ASSERT_TRUE(child.created());

  std::atomic<bool> released{false};
  std::atomic<bool> returned_early{false};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    WaitAndClose(children, child);
    if (!released.load()) returned_early = true;
  });
  ASSERT_TRUE(PollUntil([&] { return waiter_tid.load() != 0; }));
  const std::string task = "/proc/self/task/" + std::to_string(waiter_tid.load()) + "/stat";
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(PollUntil([&] { return ProcessState(task) == 'S'; }));
    ::pthread_kill(waiter.native_handle(), SIGUSR1);
    ASSERT_TRUE(PollUntil([&] { return g_sigusr1_count.load() >= i; }));
  }
  EXPECT_FALSE(returned_early.load());
  released = true;
  std::ofstream(fifo) << "go\n";
  waiter.join();
  EXPECT_FALSE(returned_early.load());
  ::sigaction(SIGUSR1, &saved, nullptr);
}

struct SystemCase {
  const char* name;
  std::string line;
  int status;
};

TEST(FilesAndShellLinuxTest, SystemRunsTheLineThroughTheShellAndWaits) {
  const std::vector<SystemCase> cases = {
      {"success", "true", 0},
      {"exit status", "exit 3", 3 << 8},
      {"shell syntax", "x=4; exit $((x + 1))", 5 << 8},
      {"missing program", "/nonexistent/launchctl remove x", 127 << 8},
  };
  LinuxFilesAndShell files;
  for (const SystemCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(files.system(c.line), c.status);
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    EXPECT_EQ(sigismember(&now, SIGCHLD), 0) << "mask restored";
  }
}

TEST(FilesAndShellLinuxTest, AccessAndUnlink) {
  ScratchDir dir;
  LinuxFilesAndShell files;
  const std::string file = dir / "f";
  EXPECT_EQ(files.access(file, F_OK_MODE), -1);
  EXPECT_EQ(errno, ENOENT);
  WriteFile(file, "", 0);
  EXPECT_EQ(files.access(file, F_OK_MODE), 0) << "existence, not permission";
  EXPECT_EQ(files.unlink(file), 0);
  EXPECT_EQ(files.access(file, F_OK_MODE), -1);
  EXPECT_EQ(files.unlink(file), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace privhelper::linux_platform
