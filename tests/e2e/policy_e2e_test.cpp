// The client policy files against the real daemon: a client admitted through a file
// alone, a command outside its grant denied with nothing run, and a SIGHUP reload that
// adds and removes a client while a connection admitted before keeps its grant.
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <privhelper/client.h>

#include "client/daemon_connection.h"
#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "fakes/inspected_child.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;

// A root-only tree under /run (every directory above must be root's and writable by
// root alone, so not under /tmp): vendor/ and admin/, removed at the end.
class PolicyTree {
 public:
  PolicyTree() {
    char path[] = "/run/privhelper-policy-e2e-XXXXXX";
    if (::mkdtemp(path) != nullptr) root_ = path;
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directory(vendor());
    std::filesystem::create_directory(admin());
  }
  ~PolicyTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }
  std::string vendor() const { return root_ + "/vendor"; }
  std::string admin() const { return root_ + "/admin"; }
  void Write(const std::string& path, const std::string& text) const {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0644);
  }

 private:
  std::string root_;
};

testing::ProgramRun Ctl(std::vector<std::string> args) {
  args.insert(args.begin(), {PRIVHELPER_CTL, "--socket", std::string(settings::SocketPath)});
  return testing::RunProgram(args);
}

std::string CtlFile(const std::string& commands) {
  return "# privhelperctl, as a packaged application would name itself\n[Client]\n"
         "Require = uid 0 and exe \"" PRIVHELPER_CTL "\"\nCommands = " + commands + "\n";
}

class PolicyE2eTest : public ::testing::Test {
 protected:
  void StartDaemon() {
    daemon_.SetArguments({"--vendor-clients=" + tree_.vendor(), "--admin-clients=" + tree_.admin()});
    ASSERT_TRUE(daemon_.Start());
    ASSERT_TRUE(daemon_.WaitUp()) << daemon_.Log();
  }
  bool LogHas(const std::string& text) {
    return PollUntil([&] { return daemon_.Log().find(text) != std::string::npos; }, 10s);
  }
  void Reload(const std::string& expected) {
    const std::size_t before = Count("Client policy reloaded: ");
    ASSERT_EQ(::kill(daemon_.pid(), SIGHUP), 0);
    ASSERT_TRUE(PollUntil([&] { return Count("Client policy reloaded: ") > before; }, 10s)) << daemon_.Log();
    EXPECT_NE(daemon_.Log().rfind("Client policy reloaded: " + expected), std::string::npos) << daemon_.Log();
  }
  std::size_t Count(const std::string& text) {
    const std::string log = daemon_.Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  // A process of this test's for a command to act on; the caller reaps it.
  static pid_t StartSleeper() {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  PolicyTree tree_;
  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
};

// A connection from a child process running as `uid`: it reads every process's
// task-all record once, as a monitor's scan does, then sends nothing until Finish().
class ScannedPeer {
 public:
  ScannedPeer(uid_t uid, const std::string& socket_path) {
    int go[2], told[2];
    if (::pipe(go) != 0 || ::pipe(told) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);
      ::close(told[0]);
      ::_exit(Run(uid, socket_path, go[0], told[1]));
    }
    ::close(go[0]);
    ::close(told[1]);
    go_ = go[1];
    told_ = told[0];
  }
  ~ScannedPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (go_ >= 0) ::close(go_);
    if (told_ >= 0) ::close(told_);
  }

  // True once its scan was answered.
  bool WaitScanned() {
    pollfd entry{told_, POLLIN, 0};
    char byte = 0;
    return ::poll(&entry, 1, 60000) == 1 && ::read(told_, &byte, 1) == 1 && byte == 'S';
  }
  // Asks once more on the same connection; true when that was answered.
  bool Finish() {
    int status = -1;
    const bool asked = ::write(go_, "g", 1) == 1 && ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return asked && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  static bool Answered(client::DaemonConnection& connection, std::uint64_t id) {
    Dictionary reply;
    if (connection.AwaitReply(id, 30s, reply) != client::AwaitStatus::kReply) return false;
    const Value* record = reply.Find("taskallinfo");
    return record != nullptr && record->get_if<Data>() != nullptr;
  }

  static int Run(uid_t uid, const std::string& socket_path, int go, int told) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 2;
    std::string error;
    const auto connection = client::DaemonConnection::Connect(socket_path, error);
    if (!connection) return 3;
    std::vector<std::int32_t> pids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") == std::string::npos) pids.push_back(std::stoi(name));
    }
    // In windows, so that no reply waits unawaited past what the connection keeps.
    int answered = 0;
    for (std::size_t start = 0; start < pids.size(); start += 128) {
      std::vector<std::uint64_t> ids;
      for (std::size_t i = start; i < pids.size() && i < start + 128; ++i) {
        const auto id = connection->Queue({{"taskallinfo", ""}, {"pid", pids[i]}});
        if (!id) return 4;
        ids.push_back(*id);
      }
      if (!connection->Flush()) return 4;
      for (const std::uint64_t id : ids) answered += Answered(*connection, id) ? 1 : 0;
    }
    if (::write(told, answered > 0 ? "S" : "F", 1) != 1) return 5;
    char byte = 0;
    if (::read(go, &byte, 1) != 1) return 6;
    const auto id = connection->Send({{"taskallinfo", ""}, {"pid", 1}});
    return id && Answered(*connection, *id) ? 0 : 7;
  }

  pid_t pid_ = -1;
  int go_ = -1;
  int told_ = -1;
};

// The daemon's descriptors of processes' /proc entries: what its connections keep,
// those of processes that have ended since ("/proc/PID (deleted)") included.
int KeptByDaemon(pid_t daemon) {
  static const std::regex kProcessEntry("/proc/[0-9]+(/.*| \\(deleted\\))?");
  int kept = 0;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(daemon) + "/fd", error)) {
    std::error_code gone;
    const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
    if (!gone && std::regex_match(target, kProcessEntry)) ++kept;
  }
  return kept;
}

// Two users admitted through files, their peers idle after a scan each: one user's
// connections hold no more than its share of the kept descriptors, the other's scan is
// kept within its own, and all of it is given back at the expiry while every
// connection stays open and sends nothing.
TEST_F(PolicyE2eTest, KeptDescriptorsAreSharedAndGivenBackWhileIdle) {
  tree_.Write(tree_.vendor() + "/nobody.conf", "[Client]\nRequire = uid 65534\nCommands = read\n");
  tree_.Write(tree_.vendor() + "/other.conf", "[Client]\nRequire = uid 65533\nCommands = read\n");
  // Under a soft limit of 1,024 descriptors the daemon keeps three quarters of it, 768,
  // and each user a quarter of that.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const rlimit low{1024, saved.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  daemon_.SetArguments({"--vendor-clients=" + tree_.vendor(), "--admin-clients=" + tree_.admin()});
  const bool started = daemon_.Start();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started);
  ASSERT_TRUE(daemon_.WaitUp()) << daemon_.Log();
  constexpr int kShare = 768 / 4;
  // A share is filled to within one process's descriptors (its directory and 3 files).
  constexpr int kFull = kShare - 3;
  EXPECT_EQ(KeptByDaemon(daemon_.pid()), 0);

  std::vector<std::unique_ptr<ScannedPeer>> peers;
  constexpr int kConnections = 4;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(std::make_unique<ScannedPeer>(65534, daemon_.socket_path()));
    ASSERT_TRUE(peers.back()->WaitScanned()) << daemon_.Log();
  }
  // Its share, and at most the process at hand of each connection beside it.
  const int one_user = KeptByDaemon(daemon_.pid());
  EXPECT_GE(one_user, kFull) << "a scan of this machine fills a share";
  EXPECT_LE(one_user, kShare + kConnections);

  peers.push_back(std::make_unique<ScannedPeer>(65533, daemon_.socket_path()));
  ASSERT_TRUE(peers.back()->WaitScanned()) << daemon_.Log();
  const int second_user = KeptByDaemon(daemon_.pid()) - one_user;
  EXPECT_GE(second_user, kFull) << "the second user's scan is kept within its share";
  EXPECT_LE(second_user, kShare + 1);

  // Nothing is sent meanwhile: the sweeper gives it all back at the expiry (10 s).
  EXPECT_TRUE(PollUntil([&] { return KeptByDaemon(daemon_.pid()) == 0; }, 30s))
      << KeptByDaemon(daemon_.pid()) << " still kept";
  for (const auto& peer : peers) EXPECT_TRUE(peer->Finish()) << "still served on the same connection";
}

TEST_F(PolicyE2eTest, ClientAdmittedOnlyThroughAFile) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the daemon's SIGHUP handler by seconds; the plain and "
                  "AddressSanitizer builds run this";
#endif
  StartDaemon();
  // The built-in requirement names the test binary: privhelperctl is refused, and
  // the refusal says who and why.
  EXPECT_EQ(Ctl({"name", "1"}).status, 4);
  EXPECT_TRUE(LogHas("Refused client: pid ")) << daemon_.Log();
  EXPECT_TRUE(LogHas(", uid 0, executable " PRIVHELPER_CTL ", failed: built-in: exe \"")) << daemon_.Log();

  tree_.Write(tree_.vendor() + "/ctl.conf", CtlFile("read"));
  Reload("1 client file(s)");
  const auto run = Ctl({"name", "1"});
  EXPECT_EQ(run.status, 0) << run.err << daemon_.Log();

  // The administrator's empty file of the same name masks it.
  tree_.Write(tree_.admin() + "/ctl.conf", "");
  Reload("0 client file(s), 1 masked");
  EXPECT_EQ(Ctl({"name", "1"}).status, 4);
}

TEST_F(PolicyE2eTest, ReadOnlyClientIsDeniedKillAndNothingIsKilled) {
  tree_.Write(tree_.vendor() + "/ctl.conf", CtlFile("read"));
  StartDaemon();
  const pid_t victim = StartSleeper();
  ASSERT_GT(victim, 0);
  // The reply is {"denied": "kill"}: privhelperctl says so, with a status of its own.
  const auto run = Ctl({"raw", "{\"kill\":\"\",\"pid\":" + std::to_string(victim) + ",\"signal\":9}"});
  EXPECT_EQ(run.status, 7) << run.out << run.err;
  EXPECT_NE(run.err.find("denied \"kill\""), std::string::npos) << run.err;
  EXPECT_EQ(Ctl({"kill", std::to_string(victim), "KILL"}).status, 7);
  // Still there: the signal was never sent.
  EXPECT_EQ(::waitpid(victim, nullptr, WNOHANG), 0);
  EXPECT_TRUE(LogHas("Denied command kill to client pid ")) << daemon_.Log();
  // A read command on the same terms works, and "quit" is always granted.
  EXPECT_EQ(Ctl({"name", "1"}).status, 0);
  ::kill(victim, SIGKILL);
  ::waitpid(victim, nullptr, 0);
}

// The audit trail of a client admitted by a file: the kill it did, the command it was
// denied, and its connections' counts, each naming the client and the file. Where
// journald listens they are asked of journalctl by field; elsewhere the daemon writes
// the same text where its log goes, here its standard error.
TEST_F(PolicyE2eTest, KillAndDenialLeaveAuditEntriesNamingClientAndFile) {
  const std::string file = tree_.vendor() + "/ctl.conf";
  tree_.Write(file, CtlFile("read control"));
  StartDaemon();
  const pid_t victim = StartSleeper();
  ASSERT_GT(victim, 0);
  const auto killed = Ctl({"kill", std::to_string(victim), "KILL"});
  EXPECT_EQ(killed.status, 0) << killed.err << daemon_.Log();
  int status = 0;
  EXPECT_EQ(::waitpid(victim, &status, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(Ctl({"raw", "{\"applyboot\":\"\",\"script\":\"/bin/true\"}"}).status, 7);

  const std::string client = "; client pid [0-9]+, uid 0, executable " PRIVHELPER_CTL ", start [0-9]+, admitted by " + file;
  const std::string kill_line = "kill pid=" + std::to_string(victim) + " signal=9: kill=0" + client;
  const std::string denied_line = "denied applyboot" + client;
  const std::string ended_line = "connection ended: served 1 \\(control 1\\), denied 0" + client;
  if (::access("/run/systemd/journal/socket", F_OK) == 0) {
    // Each entry is found by its fields, and its MESSAGE is the text line.
    struct Query {
      std::string match;
      std::string line;
    };
    const std::vector<Query> queries = {
        {"PRIVHELPER_COMMAND=kill PRIVHELPER_ARG_PID=" + std::to_string(victim), kill_line},
        {"PRIVHELPER_COMMAND=applyboot PRIVHELPER_OUTCOME=denied", denied_line},
        {"MESSAGE_ID=e90310fd7d1e409d8988b1df8e24b5e7 PRIVHELPER_SERVED_CONTROL=1", ended_line},
    };
    for (const Query& query : queries) {
      SCOPED_TRACE(query.match);
      std::string output;
      EXPECT_TRUE(PollUntil([&] {
        output = testing::CommandOutput("journalctl -q -o cat --since=-5min SYSLOG_IDENTIFIER=privhelperd-audit " +
                                        query.match);
        return std::regex_search(output, std::regex(query.line));
      }, 10s)) << output;
    }
    return;
  }
  for (const std::string& line : {kill_line, denied_line, ended_line}) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(PollUntil([&] {
      return std::regex_search(daemon_.Log(), std::regex("(^|\n)privhelperd-audit: " + line + "\n"));
    }, 10s)) << daemon_.Log();
  }
}

// Two users admitted by uid alone, one with `read`, one with `read environment`, ask
// for the argument block of a root process that holds a secret in its environment.
TEST_F(PolicyE2eTest, RootsEnvironmentReachesOnlyTheEnvironmentSet) {
  tree_.Write(tree_.vendor() + "/reader.conf", "[Client]\nRequire = uid 65534\nCommands = read\n");
  tree_.Write(tree_.vendor() + "/environ.conf", "[Client]\nRequire = uid 65533\nCommands = read environment\n");
  StartDaemon();
  const std::string secret = "PRIVHELPER_TEST_SECRET=s3cret-" + std::to_string(::getpid());
  const std::string file = "/tmp/privhelper-policy-e2e-env-" + std::to_string(::getpid());
  // Root's, with exactly these arguments and this environment, already past its exec.
  testing::InspectedChild holder_process({"/bin/sleep", "30"}, {secret, "PATH=/usr/bin:/bin"}, file, "/");
  ::unlink(file.c_str());
  const pid_t holder = holder_process.pid();
  ASSERT_GT(holder, 0);

  struct Case {
    const char* name;
    uid_t uid;
    bool sees_environment;
  };
  const std::vector<Case> cases = {
      {"read alone", 65534, false},
      {"read environment", 65533, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exit status: 10 the environment is whole, 11 it is empty; anything else says
    // what broke, on standard error.
    const testing::ChildOutcome outcome = testing::RunInChild([&] {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(c.uid, c.uid, c.uid) != 0 ||
          ::setresuid(c.uid, c.uid, c.uid) != 0) {
        ::_exit(2);
      }
      Result<Client> client = Client::Connect(daemon_.socket_path());
      if (!client) {
        std::fprintf(stderr, "connect: %s\n", client.error().message.c_str());
        ::_exit(3);
      }
      const Result<ArgumentBlock> block = client->Arguments(holder);
      if (!block) {
        std::fprintf(stderr, "arguments: %s\n", block.error().message.c_str());
        ::_exit(4);
      }
      if (block->executable != "/usr/bin/sleep" && block->executable != "/bin/sleep") ::_exit(5);
      if (block->arguments != std::vector<std::string>{"/bin/sleep", "30"}) ::_exit(6);
      if (block->environment.empty()) ::_exit(11);
      const std::vector<std::string> whole = {secret, "PATH=/usr/bin:/bin"};
      ::_exit(block->environment == whole ? 10 : 7);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, c.sees_environment ? 10 : 11) << outcome.stderr_text << daemon_.Log();
  }
}

// A Python client admitted through a file, holding its connection: it keeps its grant
// after the file is removed and the policy reloaded, while a new connection is refused.
TEST_F(PolicyE2eTest, ReloadAddsAndRemovesWhileAConnectionKeepsItsGrant) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer defers the daemon's SIGHUP handler by seconds; the plain and "
                  "AddressSanitizer builds run this";
#endif
  StartDaemon();
  tree_.Write(tree_.admin() + "/py.conf",
              "[Client]\nRequire = uid 0 and exe \"/usr/bin/python3\"\nCommands = read\n");
  Reload("1 client file(s)");

  int to_child[2], from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  std::fflush(nullptr);
  const pid_t python = ::fork();
  if (python == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    const std::string script =
        "import sys\nsys.path.insert(0, '" PRIVHELPER_PYTHON_DIR "')\nimport privhelper\n"
        "c = privhelper.Client('" + std::string(settings::SocketPath) + "')\n"
        "print(c.name(1), flush=True)\n"
        "try:\n  c.kill(1, 0)\nexcept privhelper.Denied as e:\n  print('denied', e.command, flush=True)\n"
        "sys.stdin.readline()\nprint(c.name(1), flush=True)\n";
    ::execl("/usr/bin/python3", "python3", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  auto read_line = [&] {
    std::string line;
    char c;
    while (::read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
    return line;
  };
  const std::string first = read_line();
  EXPECT_FALSE(first.empty()) << daemon_.Log();
  EXPECT_EQ(read_line(), "denied kill");

  ::unlink((tree_.admin() + "/py.conf").c_str());
  Reload("0 client file(s)");
  ASSERT_EQ(::write(to_child[1], "\n", 1), 1);
  EXPECT_EQ(read_line(), first) << daemon_.Log();
  ::close(to_child[1]);
  int status = 0;
  ::waitpid(python, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(from_child[0]);

  // A new Python connection is refused now.
  const auto again = testing::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys\nsys.path.insert(0, '" PRIVHELPER_PYTHON_DIR "')\nimport privhelper\n"
       "try:\n  privhelper.Client('" + std::string(settings::SocketPath) + "').name(1)\n"
       "except privhelper.Refused:\n  sys.exit(4)\n"});
  EXPECT_EQ(again.status, 4) << again.err;
}

TEST_F(PolicyE2eTest, BrokenAndUntrustedFilesAdmitNobodyAndAreLogged) {
  tree_.Write(tree_.vendor() + "/bad.conf", "[Client]\nRequire = uid 0\nCommands = read frobnicate\n");
  tree_.Write(tree_.vendor() + "/open.conf", CtlFile("read"));
  ::chmod((tree_.vendor() + "/open.conf").c_str(), 0646);
  StartDaemon();
  EXPECT_TRUE(LogHas("bad.conf: admits nobody: line 3: Commands: unknown command or set \"frobnicate\"")) << daemon_.Log();
  EXPECT_TRUE(LogHas("open.conf: admits nobody: writable by others")) << daemon_.Log();
  EXPECT_EQ(Ctl({"name", "1"}).status, 4);
  // The built-in client keeps working.
  auto client = privhelper::Client::Connect(std::string(settings::SocketPath));
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->Name(1).ok());
}

// privhelperctl policy check judges files with the daemon's own loader; show lists
// what the directories admit.
TEST_F(PolicyE2eTest, PolicyCheckAndShow) {
  tree_.Write(tree_.vendor() + "/good.conf", CtlFile("read kill"));
  tree_.Write(tree_.vendor() + "/bad.conf", "[Client]\nRequire = uid 0\nCommands = everything\n");
  tree_.Write(tree_.admin() + "/masked.conf", "");
  ::setenv("PRIVHELPERD", PRIVHELPER_TEST_DAEMON, 1);
  const auto good = Ctl({"policy", "check", tree_.vendor() + "/good.conf", tree_.admin() + "/masked.conf"});
  const auto bad = Ctl({"policy", "check", tree_.vendor() + "/good.conf", tree_.vendor() + "/bad.conf"});
  ::unsetenv("PRIVHELPERD");
  EXPECT_EQ(good.status, 0) << good.out << good.err;
  EXPECT_NE(good.out.find("good.conf: ok: Require = uid 0 and exe"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("Commands: read kill quit"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("masked.conf: masked"), std::string::npos) << good.out;
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("bad.conf: line 3: Commands: unknown command or set \"everything\""), std::string::npos)
      << bad.out;

  const auto show = testing::RunProgram({PRIVHELPER_TEST_DAEMON, "--vendor-clients=" + tree_.vendor(),
                                         "--admin-clients=" + tree_.admin(), "--show-clients"});
  EXPECT_EQ(show.status, 1) << show.out;  // bad.conf admits nobody
  EXPECT_NE(show.out.find("built-in: Require = uid 0 and exe"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("/vendor/good.conf: Require ="), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("/admin/masked.conf: masked"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("/vendor/bad.conf: admits nobody: line 3"), std::string::npos) << show.out;
}

// `args` run as `uid` with PRIVHELPERD set to `daemon` (unset when null).
testing::ProgramRun RunWithDaemon(uid_t uid, const char* daemon, const std::vector<std::string>& args) {
  if (daemon != nullptr) ::setenv("PRIVHELPERD", daemon, 1);
  testing::ProgramRun run = testing::RunProgram(args, uid);
  ::unsetenv("PRIVHELPERD");
  return run;
}

// policy check says what it checked, finds the daemon beside privhelperctl in a build
// tree, says how to name one when there is none, and lends a set-group-id install's
// group to no daemon it runs.
TEST_F(PolicyE2eTest, PolicyCheckSaysWhatItCheckedAndWhoJudged) {
  tree_.Write(tree_.vendor() + "/good.conf", CtlFile("read"));
  // A copy of privhelperctl installed set-group-id, alone in a root-owned 0755
  // directory (so uid 65534 reaches it wherever the build tree is).
  constexpr gid_t kGroup = 64124;  // a group nobody here is in
  const std::string lone = tree_.root() + "/lone";
  std::filesystem::create_directory(lone);
  ::chmod(lone.c_str(), 0755);
  const std::string setgid_ctl = lone + "/privhelperctl";
  std::filesystem::copy_file(PRIVHELPER_CTL, setgid_ctl);
  ASSERT_EQ(::chown(setgid_ctl.c_str(), 0, kGroup), 0);
  ASSERT_EQ(::chmod(setgid_ctl.c_str(), 02755), 0);
  // A stand-in daemon that says its ids (no shell: one may drop them itself).
  const std::string ids = lone + "/ids";
  tree_.Write(ids, "#!/usr/bin/python3\nimport os\nprint('ids', os.getuid(), os.geteuid(), os.getgid(), os.getegid())\n");
  ::chmod(ids.c_str(), 0755);

  struct Case {
    const char* name;
    std::string ctl;
    uid_t uid;
    const char* daemon;  // PRIVHELPERD; null: unset
    std::vector<std::string> files;
    int status;  // -1: whatever this machine's directories make it
    std::string said;
    std::string not_said;
  };
  const std::vector<Case> cases = {
      {"no file: the directories and what they hold", PRIVHELPER_CTL, 0, nullptr, {}, -1, "\nchecked /", ""},
      {"no file, empty directories: still said", PRIVHELPER_CTL, 0, nullptr, {}, -1, " usable, ", ""},
      {"a file, judged by the daemon beside privhelperctl", PRIVHELPER_CTL, 0, nullptr,
       {tree_.vendor() + "/good.conf"}, 0, "/vendor/good.conf: ok: Require = uid 0 and exe", "checked "},
      {"PRIVHELPERD names no program", PRIVHELPER_CTL, 0, "/nonexistent/privhelperd",
       {tree_.vendor() + "/good.conf"}, 3,
       "cannot run /nonexistent/privhelperd: No such file or directory; policy runs the daemon's own loader: "
       "install privhelperd, or name it with PRIVHELPERD=PATH",
       ""},
      {"set-group-id: the daemon runs with the caller's ids", setgid_ctl, 65534, ids.c_str(), {}, 0,
       "ids 65534 65534 65534 65534", std::to_string(kGroup)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {c.ctl, "policy", "check"};
    args.insert(args.end(), c.files.begin(), c.files.end());
    const testing::ProgramRun run = RunWithDaemon(c.uid, c.daemon, args);
    if (c.status >= 0) EXPECT_EQ(run.status, c.status) << run.out << run.err;
    const std::string said = "\n" + run.out + run.err;
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (!c.not_said.empty()) EXPECT_EQ(said.find(c.not_said), std::string::npos) << said;
  }
}

// The monitor examples, each admitted through a file granting "read": they list the
// processes, and their kill is denied.
TEST_F(PolicyE2eTest, MonitorExamplesReadAndAreDeniedKill) {
  tree_.Write(tree_.vendor() + "/procmon.conf",
              "[Client]\nRequire = uid 0 and exe \"" PRIVHELPER_PROCMON "\"\nCommands = read\n");
  tree_.Write(tree_.vendor() + "/procmon-py.conf", "[Client]\nRequire = uid 0 and group root\nCommands = read\n");
  StartDaemon();
  const std::string socket(settings::SocketPath);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{PRIVHELPER_PROCMON, socket},
        std::vector<std::string>{"/usr/bin/python3", PRIVHELPER_PROCMON_PY, socket}}) {
    SCOPED_TRACE(command[0]);
    ::setenv("PYTHONPATH", PRIVHELPER_PYTHON_DIR, 1);
    const auto run = testing::RunProgram(command);
    ::unsetenv("PYTHONPATH");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("      1 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("kill: privhelperd denied \"kill\""), std::string::npos) << run.out;
  }
}

}  // namespace
}  // namespace privhelper::e2e
