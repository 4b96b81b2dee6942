// Faults injected into the real daemon, each followed by the daemon serving normally
// again: its descriptor table full, process creation refused by a pids cgroup, and a
// SIGKILL in the middle of requests with socket activation starting the next daemon.
// (A peer that never reads its replies: DaemonTest.PeerThatStopsReadingBlocksOnlyItself
// and the stress run.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "transport/frame_io.h"
#include "platform/linux/sys.h"
#include "privhelper_settings.h"
#include "support/text_files.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;
using testing::ReadFile;
using testing::ReadToEnd;
using testing::WriteFile;
namespace fs = std::filesystem;

const std::string kTools = PRIVHELPER_TEST_TOOLS_DIR;
const std::string kSampler(settings::PowerSampler);

const Dictionary kSamplerRefused = {{"reply_powermetrics", "reply_powermetrics"}, {"result", 0}};

std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// User and system time of one thread, in clock ticks.
long ThreadTicks(pid_t pid, pid_t tid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15; ++i) {
    rest >> field;
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A sampler run that works: "result" 1 and a pipe that delivers the argument vector.
void ExpectSamplerRuns(client::DaemonConnection& connection) {
  Dictionary reply;
  ASSERT_EQ(connection.Call({{"powermetrics", ""}, {"sample_interval", 7}}, 10s, reply), AwaitStatus::kReply);
  ASSERT_EQ(reply.GetInt64("result"), 1) << "the sampler did not start";
  const Value* fd = reply.Find("fd");
  ASSERT_TRUE(fd != nullptr && fd->get_if<DescriptorRef>() != nullptr);
  const auto output = ReadToEnd((*fd->get_if<DescriptorRef>())->get());
  ASSERT_TRUE(output.has_value());
  EXPECT_NE(output->find(std::string("cpu_power") + '\0'), std::string::npos);
}

Dictionary Boot(const std::string& script) {
  return {{"applyboot", ""}, {"script", script}, {"install", "i"},
          {"plist", "p"},    {"gyrotune", "g"},  {"settings", "s"}};
}

class ScratchDir {
 public:
  ScratchDir() {
    char path[] = "/tmp/privhelper-fault-e2e-XXXXXX";
    path_ = ::mkdtemp(path);
    ::chmod(path_.c_str(), 0755);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(kTools);
    fs::create_directories(kTools);
    fs::copy_file(PRIVHELPER_PRINT_ARGV, kSampler);
    ::chmod(kSampler.c_str(), 0755);
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
    idle_ = OpenDescriptors(daemon_.pid());
  }
  void TearDown() override { fs::remove_all(kTools); }

  static bool Answers(client::DaemonConnection& connection) {
    Dictionary reply;
    return connection.Call({{"kill", ""}, {"pid", 0}}, 10s, reply) == AwaitStatus::kReply &&
           reply == Dictionary{{"kill", -1}};
  }

  // Every client gone: the daemon holds what it held before the first one came.
  bool BackToIdle() {
    return PollUntil([&] { return OpenDescriptors(daemon_.pid()) == idle_; });
  }

  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
  std::set<int> idle_;
  ScratchDir scratch_;
};

// Puts the daemon's descriptor limit back however the test ends.
struct RestoreLimit {
  ~RestoreLimit() { ::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr); }
  pid_t pid;
  rlimit limit;
};

TEST_F(FaultTest, FullDescriptorTableRefusesSamplerAndBacksOffAcceptThenRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (their memory checks make a
  // pipe), so with the table full they report faults that are not there.
  GTEST_SKIP() << "a full descriptor table misleads the sanitizer runtime; run in the plain build";
#endif
  const pid_t pid = daemon_.pid();
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(Answers(*connection));

  // A limit at or below every free descriptor number fills the table: the kernel
  // refuses any new descriptor numbered at or above it, and 0, 1 and 2 stay open.
  // (Set on the running daemon, so that the client above could be admitted first.)
  const std::set<int> open = OpenDescriptors(pid);
  ASSERT_TRUE(open.count(0) && open.count(1) && open.count(2));
  rlimit original{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
  RestoreLimit restore{pid, original};
  const rlimit full{3, original.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &full, nullptr), 0);

  // No pipe can be made: "result" 0, and nothing was started.
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"powermetrics", ""}}, 10s, reply), AwaitStatus::kReply) << daemon_.Log();
  EXPECT_EQ(reply, kSamplerRefused);
  EXPECT_EQ(OpenDescriptors(pid), open);

  // New clients cannot be accepted: they wait in the backlog, or the kernel drops one
  // it took off the backlog and could make no descriptor for (seen on 6.18). None is
  // served, and the listener pauses between attempts instead of spinning: its thread
  // stays nearly idle, and clients that are dropped end at least a pause apart.
  constexpr int kWaiting = 8;
  constexpr auto kBackOff = 50ms;
  std::vector<privhelper::UniqueFd> waiting;
  wire::Frame request;
  request.id = 1;
  request.body = {{"kill", ""}, {"pid", 0}};
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back(ConnectRaw(daemon_.socket_path()));
    ASSERT_TRUE(waiting.back());
    wire::WriteFrame(waiting.back().get(), request);  // fails once the connection is dropped
  }
  const long ticks_before = ThreadTicks(pid, pid);
  const auto window_start = std::chrono::steady_clock::now();
  const auto window_end = window_start + kWaiting * kBackOff + 500ms;
  std::vector<std::chrono::steady_clock::time_point> ends;
  std::set<std::size_t> ended;
  while (std::chrono::steady_clock::now() < window_end && ended.size() < waiting.size()) {
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      if (ended.count(i) != 0) continue;
      wire::Frame answer;
      const auto status = wire::ReadFrame(waiting[i].get(), answer, std::chrono::steady_clock::now() + 1ms);
      ASSERT_NE(status, wire::ReadStatus::kFrame) << "served with the table full";
      if (status != wire::ReadStatus::kTimeout) {
        ended.insert(i);
        ends.push_back(std::chrono::steady_clock::now());
      }
    }
  }
  const double window_ticks =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count() *
      static_cast<double>(::sysconf(_SC_CLK_TCK));
  EXPECT_LT(static_cast<double>(ThreadTicks(pid, pid) - ticks_before), 0.1 * window_ticks)
      << "the accepting thread spins on a full table";
  for (std::size_t i = 1; i < ends.size(); ++i) {
    EXPECT_GE(ends[i] - ends[0], (i - 1) * (kBackOff * 9 / 10)) << "accept retried without a pause";
  }
  waiting.clear();

  // Room again: a new client is served, the sampler runs.
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &original, nullptr), 0);
  auto next = daemon_.Connect();
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(Answers(*next));
  ExpectSamplerRuns(*connection);
  ASSERT_TRUE(Answers(*connection));

  connection.reset();
  next.reset();
  EXPECT_TRUE(BackToIdle()) << "descriptors left behind";
  EXPECT_TRUE(daemon_.Running());
}

// The pids controller: cgroup v2 when it is enabled there, else the v1 hierarchy.
std::optional<std::string> PidsCgroupRoot() {
  if (ReadFile("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) return "/sys/fs/cgroup";
  if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) return "/sys/fs/cgroup/pids";
  return std::nullopt;
}

// A pids cgroup of the test's own; the daemon is moved back out and the group removed
// however the test ends.
class PidsCgroup {
 public:
  PidsCgroup(std::string root, pid_t pid) : root_(std::move(root)), pid_(pid) {
    path_ = root_ + "/privhelper-fault-" + std::to_string(::getpid());
    made_ = ::mkdir(path_.c_str(), 0755) == 0;
  }
  ~PidsCgroup() {
    std::ofstream(root_ + "/cgroup.procs") << pid_ << "\n";
    if (made_) ::rmdir(path_.c_str());
  }
  bool made() const { return made_; }
  bool Write(const std::string& file, const std::string& text) {
    std::ofstream out(path_ + "/" + file);
    out << text << "\n";
    out.flush();
    return static_cast<bool>(out);
  }
  std::string Read(const std::string& file) const { return ReadFile(path_ + "/" + file); }

 private:
  std::string root_;
  std::string path_;
  pid_t pid_;
  bool made_ = false;
};

long MaxEvents(const std::string& events) {
  const std::size_t at = events.find("max ");
  return at == std::string::npos ? -1 : std::stol(events.substr(at + 4));
}

TEST_F(FaultTest, ProcessCreationRefusedAnswersWithoutRunningThenRecovers) {
  const auto root = PidsCgroupRoot();
  if (!root) GTEST_SKIP() << "no pids cgroup controller here";
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  ASSERT_TRUE(Answers(*connection));  // its thread exists before the limit

  PidsCgroup group(*root, daemon_.pid());
  ASSERT_TRUE(group.made()) << "cannot make a cgroup under " << *root;
  ASSERT_TRUE(group.Write("cgroup.procs", std::to_string(daemon_.pid())));
  const std::string current = group.Read("pids.current");
  ASSERT_FALSE(current.empty());
  ASSERT_TRUE(group.Write("pids.max", std::to_string(std::stol(current))));
  const long refusals_before = MaxEvents(group.Read("pids.events"));

  const std::string marker = scratch_ / "ran";
  const std::string script = scratch_ / "boot";
  WriteFile(script, "#!/bin/sh\ntouch '" + marker + "'\n", 0755);
  const std::set<int> open = OpenDescriptors(daemon_.pid());

  Dictionary reply;
  ASSERT_EQ(connection->Call({{"powermetrics", ""}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, kSamplerRefused);
  EXPECT_EQ(OpenDescriptors(daemon_.pid()), open) << "a pipe end kept after the refused run";
  ASSERT_EQ(connection->Call(Boot(script), 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"applyboot", "OK"}}));
  EXPECT_FALSE(fs::exists(marker)) << "the script ran";
  // What shows the failure: the command line logged before the run, and the kernel's
  // count of refused process creations in the group.
  EXPECT_NE(daemon_.Log().find("cmd: \"" + script + "\" \"i\" \"p\" \"g\" \"s\"\n"), std::string::npos);
  EXPECT_GE(MaxEvents(group.Read("pids.events")), refusals_before + 2);

  ASSERT_TRUE(group.Write("pids.max", "max"));
  ExpectSamplerRuns(*connection);
  ASSERT_EQ(connection->Call(Boot(script), 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"applyboot", "OK"}}));
  EXPECT_TRUE(fs::exists(marker)) << "the script did not run once processes could be made";
  connection.reset();
  EXPECT_TRUE(BackToIdle());
}

// systemd-socket-activate stands in for systemd: the test holds the listening socket
// across daemons, as systemd does, and each daemon is started on a connection.
TEST(FaultStartTest, KilledMidRequestsThenActivationServesTheNextClientOnTheSameSocket) {
  if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0) GTEST_SKIP() << "no systemd-socket-activate";
  ScratchDir scratch;
  const std::string path = scratch / "activated.sock";
  const std::string launcher = scratch / "launch";
  WriteFile(launcher, std::string("#!/bin/sh\nexec /usr/bin/systemd-socket-activate ") + PRIVHELPER_TEST_DAEMON + "\n",
            0755);
  const std::string started = scratch / "started";
  const std::string release = scratch / "release";
  const std::string script = scratch / "hold";
  WriteFile(script,
            "#!/bin/sh\ntouch '" + started + "'\nwhile [ -e '" + started + "' ] && [ ! -e '" + release + "' ]; do sleep 0.05; done\n", 0755);
  struct Release {
    ~Release() { std::ofstream(path) << "\n"; }
    std::string path;
  } release_at_end{release};

  const privhelper::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listening);
  sockaddr_un address;
  ASSERT_TRUE(privhelper::MakeUnixAddress(path, address));
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening.get(), 16), 0);

  DaemonProcess first(launcher, path);
  ASSERT_TRUE(first.StartActivated(listening.get()));
  // The connection starts the daemon.
  auto connection = client::DaemonConnection::Adopt(ConnectRaw(path));
  ASSERT_TRUE(first.WaitUp()) << first.Log();
  ASSERT_TRUE(connection->Send(Boot(script)));
  std::vector<std::uint64_t> owed;
  for (int i = 0; i < 8; ++i) owed.push_back(*connection->Send({{"kill", ""}, {"pid", 0}}));
  ASSERT_TRUE(PollUntil([&] { return fs::exists(started); })) << first.Log();

  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.WaitExit(10s), 128 + SIGKILL);
  Dictionary reply;
  EXPECT_EQ(connection->AwaitReply(owed.back(), 10s, reply), AwaitStatus::kClosed)
      << "the killed daemon's connection did not end";

  // The next client connects to the same socket; its connection starts a new daemon.
  const privhelper::UniqueFd next_fd(ConnectRaw(path));
  ASSERT_TRUE(next_fd);
  DaemonProcess second(launcher, path);
  ASSERT_TRUE(second.StartActivated(listening.get()));
  ASSERT_TRUE(second.WaitUp()) << second.Log();
  wire::Frame request;
  request.id = 1;
  request.body = {{"kill", ""}, {"pid", 0}};
  ASSERT_TRUE(wire::WriteFrame(next_fd.get(), request));
  wire::Frame answer;
  ASSERT_EQ(wire::ReadFrame(next_fd.get(), answer, std::chrono::steady_clock::now() + 10s), wire::ReadStatus::kFrame)
      << second.Log();
  EXPECT_EQ(answer.reply_to, 1u);
  EXPECT_EQ(answer.body, (Dictionary{{"kill", -1}}));
}

}  // namespace
}  // namespace privhelper::e2e
