// The daemon binary, built with test settings, driven over its socket.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "transport/frame_io.h"
#include "platform/linux/sys.h"
#include "privhelper_settings.h"
#include "wire/proc_records.h"
#include "support/sanitizer.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;

const std::string kExitLine = std::string(settings::HelperServiceName) + " will exit.\n";

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log(); }

  std::unique_ptr<client::DaemonConnection> Connect() {
    auto connection = daemon_.Connect();
    EXPECT_NE(connection, nullptr);
    return connection;
  }

  // One round trip: proves the daemon is alive and serving this client.
  static bool Answers(client::DaemonConnection& connection) {
    Dictionary reply;
    return connection.Call({{"kill", ""}, {"pid", 0}}, 5s, reply) == AwaitStatus::kReply &&
           reply == Dictionary{{"kill", -1}};
  }

  static void Quit(client::DaemonConnection& connection) { ASSERT_TRUE(connection.Send({{"quit", ""}}, false)); }

  // A "quit" with a command that replies: the reply proves the daemon went on.
  static bool QuitAnswered(client::DaemonConnection& connection) {
    Dictionary reply;
    return connection.Call({{"quit", ""}, {"kill", ""}, {"pid", 0}}, 10s, reply) == AwaitStatus::kReply &&
           reply == Dictionary{{"kill", -1}};
  }

  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
};

// SIGTERM ends an idle daemon by its default action (it holds nothing that needs saving,
// so no handler stands in the way): fresh, after serving a scan and a child (the
// sampler), and with an idle client still connected. How soon is measured, not asserted.
TEST(DaemonSignalsTest, SigtermEndsAnIdleDaemon) {
  struct Case {
    const char* name;
    std::vector<Dictionary> requests;  // served first, on one connection
    bool keep_connection;              // that connection still open at SIGTERM
  };
  const std::vector<Case> cases = {
      {"fresh", {}, false},
      {"after records and processors", {{{"taskallinfo", ""}, {"pid", 1}}, {{"requestcpuinfo", ""}}}, false},
      {"after the sampler", {{{"powermetrics", ""}, {"sample_interval", 10}}}, false},
      {"with an idle client", {{{"pidname", ""}, {"pid", 1}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonProcess daemon(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
    ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
    std::unique_ptr<client::DaemonConnection> connection;
    if (!c.requests.empty()) {
      connection = daemon.Connect();
      ASSERT_NE(connection, nullptr);
      for (const Dictionary& request : c.requests) {
        Dictionary reply;
        ASSERT_EQ(connection->Call(request, 10s, reply), AwaitStatus::kReply) << daemon.Log();
      }
      if (!c.keep_connection) connection.reset();
    }
    // Idle: the main thread, the policy reload thread, the kept processes' sweeper, the
    // thread that starts the connections' threads, the one kept ready for the next peer,
    // the one that watches them idle, and no peer thread left but the kept connection's,
    // waiting for its client.
    const std::string tasks = "/proc/" + std::to_string(daemon.pid()) + "/task";
    const std::size_t threads = c.keep_connection ? 7 : 6;
    EXPECT_TRUE(PollUntil([&] {
      return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tasks),
                                                    std::filesystem::directory_iterator())) <=
             threads + testing::kSanitizerThreads;
    }));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.WaitExit(10s), 128 + SIGTERM) << daemon.Log();
    RecordProperty(std::string("sigterm_to_exit_us_") + c.name,
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::steady_clock::now() - sent).count()));
  }
}

TEST_F(DaemonTest, QuitFromTheOnlyPeerExitsZeroWithTheLogLines) {
  auto connection = Connect();
  ASSERT_TRUE(Answers(*connection));
  Quit(*connection);
  ASSERT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
  const std::string expected = std::string("Starting: ") + PRIVHELPER_TEST_DAEMON + "\n" +
                               "Configuring connection event handler for helper\n" +
                               "Configuring message event handler for helper.\n" + kExitLine;
  // The daemon's own lines are unchanged; the audit's, where they share standard
  // error, hold the kill and the quit, written before the exit: the process may end
  // with it.
  EXPECT_EQ(daemon_.OwnLog(), expected);
  if (::access("/run/systemd/journal/socket", F_OK) != 0) {
    std::vector<std::string> audit = daemon_.AuditLines();
    for (std::string& line : audit) line = line.substr(0, line.find(';'));
    EXPECT_EQ(audit, (std::vector<std::string>{"kill pid=0: kill=-1", "quit: no reply"})) << daemon_.Log();
    EXPECT_LT(daemon_.Log().find("privhelperd-audit: quit"), daemon_.Log().find(kExitLine));
  }
}

TEST_F(DaemonTest, QuitWithAnotherPeerRegisteredKeepsRunning) {
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(Answers(*first));
  ASSERT_TRUE(Answers(*second));
  Quit(*second);
  // The quitting peer is served again: its request registers it anew.
  ASSERT_TRUE(Answers(*second));
  EXPECT_TRUE(daemon_.Running());
  Quit(*first);
  // The second peer is registered again, so the first's quit leaves one.
  ASSERT_TRUE(Answers(*first));
  Quit(*second);
  Quit(*first);
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

// Clients that come one after another, each gone before the next, are one peer: each
// connection's object takes the place the last one left, as `privhelperctl quit` after
// a session of commands relies on. The pauses leave the daemon idle in between (it
// gives memory back then), so that nothing it does while idle may move the next object
// elsewhere.
TEST_F(DaemonTest, QuitAfterClientsOneAfterAnotherEndsTheDaemon) {
  for (int i = 0; i < 3; ++i) {
    auto connection = Connect();
    ASSERT_TRUE(Answers(*connection));
    ASSERT_TRUE(connection->FinishAndWaitClosed(10s));
    connection.reset();
    std::this_thread::sleep_for(1500ms);
  }
  auto last = Connect();
  Quit(*last);
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

TEST_F(DaemonTest, QuitWithARequestFromTheLastPeerSendsNoReply) {
  auto connection = Connect();
  const auto id = connection->Send({{"quit", ""}, {"kill", ""}, {"pid", 0}}, true);
  ASSERT_TRUE(id);
  Dictionary reply;
  EXPECT_EQ(connection->AwaitReply(*id, 10s, reply), AwaitStatus::kClosed);
  EXPECT_EQ(daemon_.WaitExit(10s), 0);
}

// A peer is known by the address of its connection object, which a later connection
// may reuse once the object is freed: the peer that quits is connected first.
TEST_F(DaemonTest, VanishedPeerStaysRegistered) {
  auto other = Connect();
  ASSERT_TRUE(Answers(*other));
  {
    auto gone = Connect();
    ASSERT_TRUE(Answers(*gone));
    // Its end of stream is an error event; the daemon closes once it has handled it.
    ASSERT_TRUE(gone->FinishAndWaitClosed(10s));
  }
  // The vanished peer is still registered, so this quit goes on to the command.
  EXPECT_TRUE(QuitAnswered(*other));
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(DaemonTest, ErrorEventAloneRegistersAPeer) {
  auto other = Connect();
  ASSERT_TRUE(Answers(*other));
  // A peer that connects and goes away without a frame still delivers an error event;
  // the daemon closes its side after handling it.
  const int fd = ConnectRaw(daemon_.socket_path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  EXPECT_TRUE(ClosedByPeer(fd, 10s));
  ::close(fd);
  EXPECT_TRUE(QuitAnswered(*other));
  EXPECT_TRUE(daemon_.Running());
}

TEST_F(DaemonTest, NoReplyWantedStillDoesTheWork) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  auto connection = Connect();
  ASSERT_TRUE(connection->Send({{"kill", ""}, {"pid", child}, {"signal", SIGTERM}}, false));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  // The next frame to arrive answers the next request: nothing came for the first.
  const auto id = connection->Send({{"setpriority", ""}, {"pid", -99999}}, true);
  ASSERT_TRUE(id);
  wire::Frame frame;
  ASSERT_EQ(wire::ReadFrame(connection->socket_fd(), frame), wire::ReadStatus::kFrame);
  EXPECT_EQ(frame.reply_to, *id);
  EXPECT_EQ(frame.body, (Dictionary{{"setpriority", "FAIL"}}));
}

TEST_F(DaemonTest, SignalsAndRenicesARealProcess) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  auto connection = Connect();
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"setpriority", ""}, {"pid", child}, {"priority", 11}}, 5s, reply),
            AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"setpriority", "OK"}}));
  EXPECT_EQ(std::stoi(testing::CommandOutput("ps -o ni= -p " + std::to_string(child))), 11);

  ASSERT_EQ(connection->Call({{"kill", ""}, {"pid", child}, {"signal", SIGKILL}}, 5s, reply),
            AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"kill", 0}}));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Reaped: the pid is gone, and the call's failure comes back as -1.
  ASSERT_EQ(connection->Call({{"kill", ""}, {"pid", child}}, 5s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"kill", -1}}));
  // 4294967296 truncates to pid 0: refused without a call.
  ASSERT_EQ(connection->Call({{"kill", ""}, {"pid", std::int64_t{4294967296}}, {"signal", 0}}, 5s, reply),
            AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"kill", -1}}));
}

TEST_F(DaemonTest, SchedulingOfTheDaemonsThreads) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread in the daemon runs at nice 0 and normal policy";
#endif
  auto connection = Connect();
  ASSERT_TRUE(Answers(*connection));
  const std::string pid = std::to_string(daemon_.pid());
  // The main thread runs in the lowest real-time class, which children and new threads
  // do not inherit.
  EXPECT_EQ(testing::CommandOutput("chrt -p " + pid),
            "pid " + pid + "'s current scheduling policy: SCHED_FIFO|SCHED_RESET_ON_FORK\n"
            "pid " + pid + "'s current scheduling priority: 1\n");
  // Every other thread is a normal one at nice -5 (ps shows no nice for the main one).
  std::istringstream threads(testing::CommandOutput("ps -L -o tid=,cls=,ni= -p " + pid));
  int others = 0;
  std::string tid, cls, nice;
  while (threads >> tid >> cls >> nice) {
    if (tid == pid) continue;
    ++others;
    EXPECT_EQ(cls, "TS");
    EXPECT_EQ(nice, "-5");
  }
  EXPECT_GE(others, 1) << "this peer's thread";
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string field;
  for (int i = 0; i < 19 && stat >> field; ++i) {
  }
  EXPECT_EQ(field, "-5") << "the main thread's nice value";
}

// Each thread's nice value, from its stat record (ps prints none for the real-time main thread).
std::map<int, int> ThreadNice(pid_t pid) {
  std::map<int, int> nice;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;  // ended meanwhile
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 19 && fields >> field; ++i) {
    }
    nice[std::stoi(entry.path().filename().string())] = std::stoi(field);
  }
  return nice;
}

TEST_F(DaemonTest, SchedulingOfEveryThreadAfterPidZeroAndOfLaterPeers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's own thread in the daemon runs at nice 0 and normal policy";
#endif
  auto first = Connect();
  auto second = Connect();
  ASSERT_TRUE(Answers(*first) && Answers(*second));
  for (const auto& [tid, value] : ThreadNice(daemon_.pid())) EXPECT_EQ(value, -5) << tid;

  Dictionary reply;
  ASSERT_EQ(first->Call({{"setpriority", ""}, {"pid", 0}, {"priority", 3}}, 5s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"setpriority", "OK"}}));
  // The thread kept ready for the next peer is made after the last one came.
  const auto settled = [&](std::size_t count) {
    EXPECT_TRUE(PollUntil([&] { return ThreadNice(daemon_.pid()).size() == count; }));
    return ThreadNice(daemon_.pid());
  };
  std::map<int, int> after = settled(8);
  EXPECT_EQ(after.size(), 8u)
      << "main, the client policy's reload thread, the kept processes' sweeper, the connection threads' starter, "
         "the thread it keeps ready, their idle watch and two peer threads";
  for (const auto& [tid, value] : after) EXPECT_EQ(value, 3) << tid;

  // A peer that comes later is served by a thread at the daemon's value, not -5.
  auto third = Connect();
  ASSERT_TRUE(Answers(*third));
  after = settled(9);
  EXPECT_EQ(after.size(), 9u);
  for (const auto& [tid, value] : after) EXPECT_EQ(value, 3) << tid;

  // The daemon's own pid is the same as 0.
  ASSERT_EQ(third->Call({{"setpriority", ""}, {"pid", daemon_.pid()}, {"priority", -2}}, 5s, reply),
            AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"setpriority", "OK"}}));
  for (const auto& [tid, value] : ThreadNice(daemon_.pid())) EXPECT_EQ(value, -2) << tid;
}

// The daemon's open descriptors other than 0-2, each with whether it is close-on-exec.
std::map<int, bool> DaemonDescriptors(pid_t pid) {
  std::map<int, bool> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const int fd = std::stoi(entry.path().filename().string());
    if (fd <= 2) continue;
    std::ifstream info(entry.path());
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {
    }
    fds[fd] = (std::stoul(flags, nullptr, 8) & 02000000) != 0;  // O_CLOEXEC
  }
  return fds;
}

TEST_F(DaemonTest, DescriptorsAreCloseOnExecAndReceivedOnesAreNotKept) {
  auto connection = Connect();
  ASSERT_TRUE(Answers(*connection));
  const std::map<int, bool> before = DaemonDescriptors(daemon_.pid());
  for (const auto& [fd, cloexec] : before) EXPECT_TRUE(cloexec) << "descriptor " << fd;

  // A request may carry descriptors; the daemon holds them only while it handles it.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (int i = 0; i < 20; ++i) {
    Dictionary reply;
    const Dictionary request{{"kill", ""}, {"pid", 0}, {"fd", Descriptor::Duplicate(pipe_fds[0])}};
    ASSERT_EQ(connection->Call(request, 5s, reply), AwaitStatus::kReply);
    EXPECT_EQ(reply, (Dictionary{{"kill", -1}}));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // Requests are handled one after another: this reply comes once the last request
  // with a descriptor has been let go.
  ASSERT_TRUE(Answers(*connection));
  EXPECT_EQ(DaemonDescriptors(daemon_.pid()), before);
}

// A refused peer is closed before any of its requests is read, and never registered;
// the accepting thread logs one line naming it as the kernel knows it.
TEST_F(DaemonTest, RefusedPeersAreClosedUnheardAndNamedInTheLog) {
  // A child of this same binary that gave up root: the uid clause refuses it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const int fd = ConnectRaw(daemon_.socket_path());
    if (fd < 0) ::_exit(3);
    wire::Frame frame;
    frame.id = 1;
    frame.body = {{"kill", ""}, {"pid", 0}};
    (void)wire::WriteFrame(fd, frame);
    const char outcome = ClosedByPeer(fd, 5s) ? 'c' : 'o';
    (void)!::write(report[1], &outcome, 1);
    ::_exit(0);
  }
  ::close(report[1]);
  char outcome = 0;
  EXPECT_EQ(::read(report[0], &outcome, 1), 1);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(outcome, 'c') << "closed without a reply";

  // The command-line client is root but another executable: refused too.
  const std::string command = std::string(PRIVHELPER_CTL) + " --socket " + daemon_.socket_path() +
                              " --timeout 5 raw '{\"kill\":\"\",\"pid\":0}' 2>&1";
  int ctl_status = 0;
  const std::string output = testing::CommandOutput(command, &ctl_status);
  EXPECT_NE(ctl_status, 0);
  EXPECT_EQ(output.find("{\"kill\""), std::string::npos) << output;

  // Each refusal names the pid, the uid, the executable and the clause it failed; the
  // refused requests left no trace.
  const std::string log = daemon_.Log();
  EXPECT_EQ(testing::CountOccurrences(log, "Refused client: pid " + std::to_string(child) +
                                               ", uid 65534, executable " + PRIVHELPER_E2E_BINARY +
                                               ", failed: built-in: uid 0\n"),
            1)
      << log;
  EXPECT_EQ(testing::CountOccurrences(log, std::string(", uid 0, executable ") + PRIVHELPER_CTL +
                                               ", failed: built-in: exe \"" + PRIVHELPER_E2E_BINARY + "\"\n"),
            1)
      << log;
  EXPECT_EQ(testing::CountOccurrences(log, "Refused client: "), 2) << log;
  EXPECT_EQ(log.find("kill"), std::string::npos) << log;

  // Neither was registered: the only admitted peer's quit ends the daemon.
  EXPECT_EQ(log.find("Configuring message event handler for helper."), std::string::npos);
  auto admitted = Connect();
  ASSERT_TRUE(Answers(*admitted));
  Quit(*admitted);
  EXPECT_EQ(daemon_.WaitExit(10s), 0) << daemon_.Log();
}

int ThreadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  std::string value;
  while (in >> key >> value) {
    if (key == "Threads:") return std::stoi(value);
  }
  return -1;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// A flood of connections that the uid clause refuses, from another user, makes no
// thread in the daemon, and admitted clients (a connection held open, and fresh
// connections, as a command-line client makes them) are answered within a few times
// their idle round trip measured here first.
TEST_F(DaemonTest, AFloodOfRefusedPeersMakesNoThreadsAndDelaysNoAdmittedClient) {
  using Clock = std::chrono::steady_clock;
  auto held = Connect();
  ASSERT_TRUE(Answers(*held));
  const auto milliseconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // One round trip on the held connection, and one on a fresh connection.
  const auto sample = [&](std::vector<double>& on_held, std::vector<double>& fresh) {
    auto start = Clock::now();
    if (!Answers(*held)) return false;
    on_held.push_back(milliseconds_since(start));
    start = Clock::now();
    auto connection = daemon_.Connect();
    if (!connection || !Answers(*connection)) return false;
    fresh.push_back(milliseconds_since(start));
    return true;
  };
  std::vector<double> idle_held, idle_fresh;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(sample(idle_held, idle_fresh));

  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t attacker = ::fork();
  if (attacker == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    sockaddr_un address;
    if (!privhelper::MakeUnixAddress(daemon_.socket_path(), address)) ::_exit(3);
    long made = 0;
    for (long i = 0;; ++i) {
      pollfd end{stop[0], POLLIN, 0};
      if (i % 64 == 0 && ::poll(&end, 1, 0) != 0) break;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) ++made;
      ::close(fd);
    }
    (void)!::write(report[1], &made, sizeof(made));
    ::_exit(0);
  }
  ::close(stop[0]);
  ::close(report[1]);
  ASSERT_GT(attacker, 0);
  std::vector<double> flood_held, flood_fresh;
  int peak_threads = 0;
  bool answered = true;
  const auto flood_start = Clock::now();
  while (answered && Clock::now() - flood_start < 2s) {
    answered = sample(flood_held, flood_fresh);
    peak_threads = std::max(peak_threads, ThreadsOf(daemon_.pid()));
  }
  ::close(stop[1]);
  long made = 0;
  EXPECT_EQ(::read(report[0], &made, sizeof(made)), static_cast<ssize_t>(sizeof(made)));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(privhelper::RetryEintr([&] { return ::waitpid(attacker, &status, 0); }), attacker);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const double held_idle = Median(idle_held), fresh_idle = Median(idle_fresh);
  const double held_flood = Median(flood_held), fresh_flood = Median(flood_fresh);
  RecordProperty("refused_connections", static_cast<int>(made));
  RecordProperty("peak_threads", peak_threads);
  RecordProperty("fresh_idle_us", static_cast<int>(fresh_idle * 1000));
  RecordProperty("fresh_flood_us", static_cast<int>(fresh_flood * 1000));
  RecordProperty("held_idle_us", static_cast<int>(held_idle * 1000));
  RecordProperty("held_flood_us", static_cast<int>(held_flood * 1000));
  EXPECT_TRUE(answered) << "an admitted client lost its answer";
  EXPECT_GE(made, 100) << "the flood was no flood";
  // Refused peers make no thread: the bound is far off, and only the admitted
  // connections (the held one, and fresh ones still ending on a busy machine) have
  // threads beside the main one.
  EXPECT_LE(peak_threads, settings::MaxConnections);
  EXPECT_LE(peak_threads, 32);
  // Generous against a noisy shared machine. A fresh connection waits in the listen
  // queue behind the refused ones not yet closed: on a quiet machine the attackers fill
  // it, about 100 ms in a debug build (over a second before refusals were decided at
  // accept); a held one waits for nothing.
  EXPECT_LE(fresh_flood, std::max(20 * fresh_idle, 500.0))
      << "fresh connection: idle median " << fresh_idle << " ms";
  EXPECT_LE(held_flood, std::max(5 * held_idle, 5.0))
      << "held connection: idle median " << held_idle << " ms";
  ASSERT_TRUE(Answers(*held));
}

std::vector<std::uint8_t> FrameBytes(std::uint32_t length, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(length >> 24),
                                     static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

std::vector<std::uint8_t> Framed(std::vector<std::uint8_t> body) {
  return FrameBytes(static_cast<std::uint32_t>(body.size()), std::move(body));
}

TEST_F(DaemonTest, BrokenFramesEndOnlyTheirConnection) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // [1, 0, {...}] with a body map that breaks one rule each.
  const std::vector<Case> cases = {
      {"garbage", Framed({0xc1, 0xc1, 0xc1, 0xc1, 0xc1})},
      {"length over the limit", FrameBytes(16u * 1024u * 1024u + 1u, {0x93, 0x01, 0x00, 0x80})},
      {"repeated key", Framed({0x93, 0x01, 0x00, 0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02})},
      {"string with a NUL", Framed({0x93, 0x01, 0x00, 0x81, 0xa4, 'k', 'i', 'l', 'l', 0xa2, 'a', 0x00})},
      {"descriptor index without a descriptor",
       Framed({0x93, 0x01, 0x00, 0x81, 0xa2, 'f', 'd', 0xd6, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {"trailing bytes", Framed({0x93, 0x01, 0x00, 0x80, 0x00})},
      {"not an array", Framed({0x80})},
  };
  auto bystander = Connect();
  ASSERT_TRUE(Answers(*bystander));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = ConnectRaw(daemon_.socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    EXPECT_TRUE(ClosedByPeer(fd, 5s));
    ::close(fd);
    ASSERT_TRUE(Answers(*bystander)) << daemon_.Log();
  }
  EXPECT_TRUE(daemon_.Running());
}

// True when one of the process's threads is blocked in a send: in the call itself, or
// in the wait for room of one descriptor that a send takes between its calls (the
// daemon waits on nothing else alone).
bool SomeThreadBlockedInSend(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream syscall_file(task.path() / "syscall");
    long number = -1;
    std::string fds, count;
    if (!(syscall_file >> number)) continue;
    if (number == SYS_sendmsg || number == SYS_sendto) return true;
    if ((number == SYS_poll || number == SYS_ppoll) && syscall_file >> fds >> count && count == "0x1") return true;
  }
  return false;
}

TEST_F(DaemonTest, PeerThatStopsReadingBlocksOnlyItself) {
  // Pipeline requests and never read: once the replies fill the socket, the peer's
  // thread blocks in a send and stops reading.
  const int stubborn = ConnectRaw(daemon_.socket_path());
  ASSERT_GE(stubborn, 0);
  wire::Frame frame;
  frame.id = 1;
  frame.body = {{"kill", ""}, {"pid", 0}};
  wire::EncodedFrame encoded;
  ASSERT_TRUE(wire::EncodeFrame(frame, encoded));
  const bool blocked = PollUntil(
      [&] {
        while (::send(stubborn, encoded.bytes.data(), encoded.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(encoded.bytes.size())) {
        }
        return SomeThreadBlockedInSend(daemon_.pid());
      },
      30s);
  ASSERT_TRUE(blocked) << "the daemon kept reading; nothing was blocked";
  auto other = Connect();
  EXPECT_TRUE(Answers(*other));
  // A peer that disconnects with replies still owed does not hurt the daemon.
  ::close(stubborn);
  EXPECT_TRUE(Answers(*other));
  EXPECT_TRUE(daemon_.Running());
}

// A client that takes the first bytes of a large reply and no more is ended once the
// reply's whole-frame deadline passes, and the audit entry names the client and why.
TEST_F(DaemonTest, ASlowReaderOfALargeReplyIsEndedAndTheAuditSaysWhy) {
  // 400 descriptors of a file with a long path: a "pidfiles" reply about this process
  // of about 480 KB, more than the socket holds.
  char dir[] = "/tmp/privhelper-slow-reader-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::filesystem::path path = dir;
  while (path.string().size() < 850) path /= std::string(100, 'd');
  std::filesystem::create_directories(path);
  path /= "file";
  std::ofstream(path) << "x";
  std::vector<UniqueFd> held;
  for (int i = 0; i < 400; ++i) held.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::all_of(held.begin(), held.end(), [](const UniqueFd& fd) { return bool(fd); }));

  const UniqueFd slow(ConnectRaw(daemon_.socket_path()));
  ASSERT_TRUE(slow);
  wire::EncodedFrame encoded;
  ASSERT_TRUE(wire::EncodeFrame(
      wire::Frame{1, 0, {{"pidfiles", ""}, {"pid", static_cast<std::int64_t>(::getpid())}}}, encoded));
  ASSERT_EQ(::send(slow.get(), encoded.bytes.data(), encoded.bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(encoded.bytes.size()));
  char first[4096];
  pollfd readable{slow.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 10000), 1);
  ASSERT_GT(::recv(slow.get(), first, sizeof first, 0), 0);
  EXPECT_TRUE(PollUntil([&] {
    pollfd entry{slow.get(), POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
  }, 30s)) << "a reader that stopped keeps its connection";
  auto other = Connect();
  EXPECT_TRUE(Answers(*other));
  if (::access("/run/systemd/journal/socket", F_OK) == 0) return;  // the entry went to the journal
  const std::string why = "connection ended by the daemon: reply not read in time (";
  const std::string who = "; client pid " + std::to_string(::getpid()) + ", uid 0, ";
  EXPECT_TRUE(PollUntil([&] {
    const auto audit = daemon_.AuditLines();
    return std::any_of(audit.begin(), audit.end(), [&](const std::string& line) {
      return line.rfind(why, 0) == 0 && line.find(who) != std::string::npos;
    });
  })) << daemon_.Log();
}

std::size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// What the requests of a pipelining case may be about: this process (its name as
// /proc says it), a process that is gone, and every process there was as the case began.
struct PipelineTargets {
  std::int64_t self;
  std::int64_t gone;
  std::string name;
  std::vector<std::int64_t> table;
};

// Request i of a scan of `table` on repeat: pidinfo, then taskinfo, of each process.
Dictionary ScanRequest(const PipelineTargets& t, int i) {
  const std::int64_t pid = t.table[static_cast<std::size_t>(i / 2) % t.table.size()];
  return {{i % 2 == 0 ? "pidinfo" : "taskinfo", ""}, {"pid", pid}};
}

// Its reply: the record of that very process, or none when it has ended since.
bool AnswersScanRequest(const PipelineTargets& t, int i, const Dictionary& body) {
  const std::int64_t pid = t.table[static_cast<std::size_t>(i / 2) % t.table.size()];
  const char* key = i % 2 == 0 ? "pidinfo" : "taskinfo";
  if (body.GetString(std::string("reply_") + key) == nullptr) return false;
  const Value* value = body.Find(key);
  const Data* data = value == nullptr ? nullptr : value->get_if<Data>();
  if (body.GetInt64("result") == 0) return data == nullptr;
  if (body.GetInt64("result") != 1 || data == nullptr) return false;
  if (i % 2 == 1) return data->size() == sizeof(wire::ProcTaskInfo);
  wire::ProcBsdInfo bsd{};
  if (data->size() != sizeof bsd) return false;
  std::memcpy(&bsd, data->data(), sizeof bsd);
  return bsd.pid == static_cast<std::uint32_t>(pid);
}

// Many peers, each sending all its requests before reading a reply: every peer gets
// every reply, in order, each the one its request must get.
struct PipelineCase {
  const char* name;
  int peers;
  int requests;
  // Request i of peer p, and whether `body` is its reply.
  std::function<Dictionary(const PipelineTargets&, int p, int i)> request;
  std::function<bool(const PipelineTargets&, int p, int i, const Dictionary& body)> answers;
  // The daemon holds no more descriptors afterwards than before (process directories
  // kept between requests are let go).
  bool descriptors_return = false;
};

// Shown by name in test lists and failures, not as the struct's bytes.
void PrintTo(const PipelineCase& c, std::ostream* os) { *os << c.name; }

class PipeliningTest : public DaemonTest, public ::testing::WithParamInterface<PipelineCase> {};

TEST_P(PipeliningTest, EveryPeerGetsEveryReplyInOrder) {
  const PipelineCase& c = GetParam();
  auto first = Connect();
  ASSERT_TRUE(Answers(*first));
  const std::size_t before = OpenDescriptors(daemon_.pid());
  PipelineTargets targets{::getpid(), 0, "", {}};
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos) targets.table.push_back(std::stoll(name));
  }
  targets.gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
  }();
  ASSERT_TRUE(privhelper::ReadFileAt(AT_FDCWD, "/proc/self/comm", targets.name));
  if (!targets.name.empty() && targets.name.back() == '\n') targets.name.pop_back();

  std::mutex lock;
  std::string first_bad;  // the first bad reply any peer saw, named
  const auto bad = [&](int p, int i, const std::string& what) {
    std::lock_guard hold(lock);
    if (first_bad.empty()) first_bad = "peer " + std::to_string(p) + ", reply " + std::to_string(i) + ": " + what;
  };
  std::atomic<int> good_peers{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < c.peers; ++p) {
    threads.emplace_back([&, p] {
      std::string error;
      auto connection = client::DaemonConnection::Connect(daemon_.socket_path(), error);
      if (!connection) return bad(p, 0, "cannot connect: " + error);
      std::vector<std::uint64_t> ids;
      for (int i = 0; i < c.requests; ++i) {
        auto id = connection->Send(c.request(targets, p, i), true);
        if (!id) return bad(p, i, "cannot send");
        ids.push_back(*id);
      }
      for (int i = 0; i < c.requests; ++i) {
        wire::Frame frame;
        if (wire::ReadFrame(connection->socket_fd(), frame, std::nullopt, wire::kReplyLimits) !=
            wire::ReadStatus::kFrame) {
          return bad(p, i, "no reply");
        }
        if (frame.reply_to != ids[static_cast<std::size_t>(i)]) {
          return bad(p, i, "reply to " + std::to_string(frame.reply_to) + ", not " +
                               std::to_string(ids[static_cast<std::size_t>(i)]));
        }
        if (!c.answers(targets, p, i, frame.body)) return bad(p, i, "wrong body");
      }
      ++good_peers;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good_peers.load(), c.peers) << first_bad;
  if (c.descriptors_return) {
    EXPECT_TRUE(PollUntil([&] { return OpenDescriptors(daemon_.pid()) <= before; }))
        << OpenDescriptors(daemon_.pid()) << " descriptors, " << before << " before";
  }
  EXPECT_TRUE(Answers(*first));
}

INSTANTIATE_TEST_SUITE_P(
    Peers, PipeliningTest,
    ::testing::Values(
        // Alternating no-op commands, so each reply can be matched to its request.
        PipelineCase{
            "ThirtyTwoPeersOfNoOpCommands", 32, 200,
            [](const PipelineTargets&, int p, int i) {
              return i % 2 == 0 ? Dictionary{{"kill", ""}, {"pid", -p}}
                                : Dictionary{{"setpriority", ""}, {"pid", -1 - p}};
            },
            [](const PipelineTargets&, int, int i, const Dictionary& body) {
              return body == (i % 2 == 0 ? Dictionary{{"kill", -1}} : Dictionary{{"setpriority", "FAIL"}});
            }},
        // Replies gathered while requests are in hand and process directories kept
        // between requests: record and no-op requests, about this process and about one
        // that is gone.
        PipelineCase{
            "SixtyFourPeersOfRecordRequests", 64, 120,
            [](const PipelineTargets& t, int p, int i) -> Dictionary {
              switch (i % 4) {
                case 0: return {{"kill", ""}, {"pid", -p}};
                case 1: return {{"pidinfo", ""}, {"pid", t.self}};
                case 2: return {{"taskinfo", ""}, {"pid", i % 8 == 2 ? t.self : t.gone}};
                default: return {{"pidname", ""}, {"pid", t.self}};
              }
            },
            [](const PipelineTargets& t, int, int i, const Dictionary& body) {
              switch (i % 4) {
                case 0: return body == Dictionary{{"kill", -1}};
                case 1: return body.GetString("reply_pidinfo") != nullptr && body.GetInt64("result") == 1;
                case 2:
                  return body.GetString("reply_taskinfo") != nullptr &&
                         body.GetInt64("result") == (i % 8 == 2 ? 1 : 0);
                default:
                  return body.GetString("reply_pidname") != nullptr && *body.GetString("reply_pidname") == t.name;
              }
            },
            true},
        // Whole scans of the process table, as a monitor polls it: what the daemon keeps
        // of each process between scans answers for that process alone, and goes with
        // the connection.
        PipelineCase{"FourPeersScanningTheProcessTable", 4, 1200,
                     [](const PipelineTargets& t, int, int i) { return ScanRequest(t, i); },
                     [](const PipelineTargets& t, int, int i, const Dictionary& body) {
                       return AnswersScanRequest(t, i, body);
                     },
                     true}),
    [](const ::testing::TestParamInfo<PipelineCase>& info) { return std::string(info.param.name); });

// Removes whatever a case left at `path` (a file, a link or an empty directory).
struct RemoveAtEnd {
  ~RemoveAtEnd() {
    if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
  }
  std::string path;
};

TEST(DaemonStartTest, UnsafeSocketDirectoryIsAListenerFailure) {
  // The socket path is fixed at build time; each case makes its directory unsafe.
  const std::string path(settings::SocketPath);
  const std::string dir = path.substr(0, path.rfind('/'));
  char scratch[] = "/tmp/privhelper-elsewhere-XXXXXX";
  ASSERT_NE(::mkdtemp(scratch), nullptr);
  RemoveAtEnd scratch_guard{scratch};
  const struct {
    const char* name;
    std::function<bool()> make;
  } cases[] = {
      {"missing", [] { return true; }},
      {"writable by everyone", [&] { return ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0777) == 0; }},
      {"writable by its group", [&] { return ::mkdir(dir.c_str(), 0755) == 0 && ::chmod(dir.c_str(), 0775) == 0; }},
      {"owned by another user", [&] { return ::mkdir(dir.c_str(), 0755) == 0 && ::chown(dir.c_str(), 65534, 0) == 0; }},
      {"a link to a safe directory", [&] { return ::symlink(scratch, dir.c_str()) == 0; }},
      {"a regular file", [&] {
         const int fd = ::open(dir.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
         return fd >= 0 && ::close(fd) == 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    RemoveAtEnd guard{dir};
    ASSERT_TRUE(c.make());
    DaemonProcess failing(PRIVHELPER_TEST_DAEMON, path);
    ASSERT_TRUE(failing.Start(/*fresh=*/false));
    EXPECT_EQ(failing.WaitExit(10s), 1);
    EXPECT_EQ(failing.Log(), std::string("Starting: ") + PRIVHELPER_TEST_DAEMON + "\nSocket directory " +
                                 dir + " is not a directory owned by root and writable by root alone.\n" +
                                 "Failed to create service.\n");
    EXPECT_NE(::access((std::string(scratch) + path.substr(path.rfind('/'))).c_str(), F_OK), 0)
        << "no socket made through the link";
  }
}

TEST(DaemonStartTest, SocketIsMadeWithItsModeInARootOnlyDirectory) {
  DaemonProcess daemon(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  struct stat st {};
  ASSERT_EQ(::lstat(daemon.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(st.st_uid, 0u);
}

TEST(DaemonStartTest, SurvivesAClosedStandardError) {
  // Every log line fails with EPIPE; the daemon must not die of SIGPIPE for it.
  DaemonProcess daemon(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
  ASSERT_TRUE(daemon.StartWithClosedStderr());
  std::unique_ptr<client::DaemonConnection> connection;
  ASSERT_TRUE(PollUntil([&] { return (connection = daemon.Connect()) != nullptr || !daemon.Running(); }, 10s));
  ASSERT_NE(connection, nullptr) << "the daemon ended";
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"kill", ""}, {"pid", 0}}, 5s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"kill", -1}}));
  ASSERT_TRUE(connection->Send({{"quit", ""}}, false));
  EXPECT_EQ(daemon.WaitExit(10s), 0);
}

TEST(DaemonStartTest, ReplacesAStaleSocketButNotALiveOne) {
  const std::string path(settings::SocketPath);
  DaemonProcess first(PRIVHELPER_TEST_DAEMON, path);
  ASSERT_TRUE(first.Start() && first.WaitUp());
  // A second daemon on the same path while the first listens: refused, exit 1.
  DaemonProcess second(PRIVHELPER_TEST_DAEMON, path);
  ASSERT_TRUE(second.Start(/*fresh=*/false));
  EXPECT_EQ(second.WaitExit(10s), 1);
  EXPECT_TRUE(first.Running());
  // The first dies without cleaning up; its socket file is stale and is replaced.
  ::kill(first.pid(), SIGKILL);
  first.WaitExit(10s);
  DaemonProcess third(PRIVHELPER_TEST_DAEMON, path);
  ASSERT_EQ(::access(path.c_str(), F_OK), 0) << "stale socket file left behind";
  ASSERT_TRUE(third.Start(/*fresh=*/false) && third.WaitUp()) << third.Log();
  auto connection = third.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  EXPECT_EQ(connection->Call({{"kill", ""}}, 5s, reply), AwaitStatus::kReply);
}

TEST(DaemonStartTest, ServesTheSocketSystemdHandsOver) {
  const std::string path(settings::SocketPath);
  char dir[] = "/tmp/privhelper-activated-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  RemoveAtEnd dir_guard{dir};
  const std::string activated = std::string(dir) + "/activated.sock";
  DaemonProcess daemon(PRIVHELPER_TEST_DAEMON, activated);
  ::unlink(path.c_str());
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address;
  ASSERT_TRUE(privhelper::MakeUnixAddress(activated, address));
  ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 16), 0);
  ASSERT_TRUE(daemon.StartActivated(listening) && daemon.WaitUp()) << daemon.Log();
  ::close(listening);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "no socket of its own";
  auto connection = daemon.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"kill", ""}}, 5s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"kill", -1}}));
  ASSERT_TRUE(connection->Send({{"quit", ""}}, false));
  EXPECT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
}

std::string CtlCommand(const std::string& socket_path, const std::string& args) {
  return std::string(PRIVHELPER_CTL) + " --socket " + socket_path + " " + args;
}

TEST(CtlTest, RawRequestPrintsTheReplyAsJson) {
  DaemonProcess daemon(PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  struct Case {
    std::string args;
    std::string output;
    int status;
  };
  const std::vector<Case> cases = {
      {"raw '{\"kill\":\"\",\"pid\":0}'", "{\"kill\": -1}\n", 0},
      {"raw '{\"setpriority\":\"\",\"pid\":-5}'", "{\"setpriority\": \"FAIL\"}\n", 0},
      // No command key (or one that is not a string): the daemon would not answer, so
      // privhelperctl refuses at once instead of waiting for the timeout.
      {"raw '{\"pid\":1}'", "", 2},
      {"raw '{\"pidinfo\":1}'", "", 2},
      {"--no-reply raw '{\"pid\":1}'", "", 2},
      {"raw 'not json'", "", 2},
      {"raw '[1]'", "", 2},
      {"bogus", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    int status = -1;
    const std::string output =
        testing::CommandOutput(CtlCommand(daemon.socket_path(), c.args) + " 2>/dev/null", &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(output, c.output);
  }
}

TEST(CtlTest, QuitWithoutReplyEndsTheDaemon) {
  DaemonProcess daemon(PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET);
  ASSERT_TRUE(daemon.Start() && daemon.WaitUp()) << daemon.Log();
  EXPECT_EQ(std::system(CtlCommand(daemon.socket_path(), "--no-reply raw '{\"quit\":\"\"}'").c_str()), 0);
  EXPECT_EQ(daemon.WaitExit(10s), 0) << daemon.Log();
}

}  // namespace
}  // namespace privhelper::e2e
