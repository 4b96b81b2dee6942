// The processor commands through the daemon, against the real kernel. The hot-plug test
// walks the machine down to one CPU and always puts back every CPU that was online.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;

constexpr char kCpuDir[] = "/sys/devices/system/cpu/";

std::optional<std::string> ReadText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string OnlinePath(int cpu) { return std::string(kCpuDir) + "cpu" + std::to_string(cpu) + "/online"; }

// 0 when written, otherwise the errno of the refusal.
int WriteOnline(int cpu, char value) {
  const int fd = ::open(OnlinePath(cpu).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::write(fd, &value, 1) == 1 ? 0 : errno;
  ::close(fd);
  return error;
}

// The kernel's list of online CPUs ("0-3,5"), as CPU numbers.
std::set<int> OnlineCpus() {
  std::set<int> cpus;
  const auto text = ReadText(std::string(kCpuDir) + "online");
  if (!text) return cpus;
  std::istringstream ranges(*text);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    int first = 0, last = 0;
    const int fields = std::sscanf(range.c_str(), "%d-%d", &first, &last);
    if (fields < 1) continue;
    if (fields == 1) last = first;
    for (int cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
  }
  return cpus;
}

std::string Describe(const std::set<int>& cpus) {
  std::string out;
  for (const int cpu : cpus) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

// The CPUs online when it was made are the ones online when it ends, whatever the test
// body did or failed at: written through sysfs directly, so a daemon that died midway
// does not leave the machine short.
class OnlineCpuRestorer {
 public:
  OnlineCpuRestorer() : before_(OnlineCpus()) {}
  ~OnlineCpuRestorer() {
    if (!Restore()) {
      ADD_FAILURE() << "online CPUs " << Describe(OnlineCpus()) << ", before the test " << Describe(before_);
    }
  }
  OnlineCpuRestorer(const OnlineCpuRestorer&) = delete;
  OnlineCpuRestorer& operator=(const OnlineCpuRestorer&) = delete;

  const std::set<int>& before() const { return before_; }
  std::set<int> Missing() const {
    std::set<int> missing;
    const std::set<int> now = OnlineCpus();
    for (const int cpu : before_) {
      if (now.count(cpu) == 0) missing.insert(cpu);
    }
    return missing;
  }
  // True once the online CPUs are before()'s again.
  bool Restore() const {
    return testing::PollUntil([&] {
      for (const int cpu : Missing()) (void)WriteOnline(cpu, '1');
      for (const int cpu : OnlineCpus()) {
        if (before_.count(cpu) == 0) (void)WriteOnline(cpu, '0');
      }
      return OnlineCpus() == before_;
    });
  }

 private:
  std::set<int> before_;
};

// The counts lscpu gives: CPUs and distinct cores, of the online CPUs or of all.
std::pair<int, int> LscpuCounts(const char* which) {
  std::istringstream lines(
      testing::CommandOutput(std::string("lscpu -p=CPU,Core,Socket ") + which));
  std::string line;
  int cpus = 0;
  std::set<std::pair<int, int>> cores;
  while (std::getline(lines, line)) {
    int cpu = 0, core = 0, socket = 0;
    if (line.empty() || line[0] == '#' ||
        std::sscanf(line.c_str(), "%d,%d,%d", &cpu, &core, &socket) != 3) {
      continue;
    }
    ++cpus;
    cores.insert({socket, core});
  }
  return {cpus, static_cast<int>(cores.size())};
}

// Threads of processes other than `own` running under SCHED_DEADLINE, as ps shows them.
// The kernel refuses to take a CPU offline while the deadline reservations would not fit
// on the CPUs left; test daemons of older builds on this machine hold such reservations.
std::string ForeignDeadlineThreads(const std::set<pid_t>& own) {
  std::istringstream lines(testing::CommandOutput("ps -eLo pid=,tid=,cls=,comm="));
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long pid = 0, tid = 0;
    std::string cls, comm;
    if (fields >> pid >> tid >> cls >> comm && cls == "DLN" && own.count(static_cast<pid_t>(pid)) == 0) {
      found += comm + "[" + std::to_string(tid) + "] ";
    }
  }
  return found;
}

class CpuDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
    connection_ = daemon_.Connect();
    ASSERT_NE(connection_, nullptr);
  }

  Dictionary Call(const Dictionary& request) {
    Dictionary reply;
    EXPECT_EQ(connection_->Call(request, 60s, reply), AwaitStatus::kReply) << daemon_.Log();
    return reply;
  }
  Dictionary IsRunning(std::int64_t index) { return Call({{"isrunning", ""}, {"cpu", index}}); }
  Dictionary CpuInfo() { return Call({{"requestcpuinfo", ""}}); }
  Dictionary SetCpuCount(std::int64_t count) {
    return Call({{"setcpucount", ""}, {"count", count}, {"hyper", 1}, {"prefer_phys", 0}});
  }
  static Dictionary Expected(std::pair<int, int> all, std::pair<int, int> online) {
    return {{"cpuinfo", Dictionary{{"logical_cpu_max", all.first},
                                   {"physical_cpu_max", all.second},
                                   {"logical_cpu", online.first},
                                   {"physical_cpu", online.second}}}};
  }

  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
  std::unique_ptr<client::DaemonConnection> connection_;
};

TEST_F(CpuDaemonTest, SummaryAndStatesMatchTheMachine) {
  EXPECT_EQ(CpuInfo(), Expected(LscpuCounts("--all"), LscpuCounts("--online")));
  const int processors = LscpuCounts("--all").first;
  for (int index = 0; index < processors; ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(IsRunning(index), (Dictionary{{"isrunning", 2}}));
  }
  EXPECT_EQ(IsRunning(processors), (Dictionary{{"isrunning", 0}}));
  EXPECT_EQ(IsRunning(-1), (Dictionary{{"isrunning", 0}}));
}

TEST_F(CpuDaemonTest, ThrottleIsRefusedWithTheLogLine) {
  EXPECT_EQ(Call({{"throttle", ""}, {"enable", 1}}), (Dictionary{{"throttle", "FAIL"}}));
  EXPECT_EQ(testing::CountOccurrences(
                daemon_.Log(),
                "sysctlbyname(debug.lowpri_throttle_enabled): No such file or directory\n"),
            1)
      << daemon_.Log();
}

// Whether this machine's CPUs can be hot-plugged by this test; the reason when not.
std::optional<std::string> HotPlugUnavailable() {
  if (::geteuid() != 0) return "hot-plug needs root";
  if (OnlineCpus().size() < 2) return "fewer than two CPUs online";
  const std::string cpu1 = OnlinePath(1);
  if (!ReadText(cpu1)) return cpu1 + " is missing: cpu1 cannot be hot-plugged here";
  // Writing 1 to an online CPU changes nothing, and shows whether writes are allowed.
  if (const int error = WriteOnline(1, '1'); error != 0) {
    return cpu1 + " refuses writes (" + std::strerror(error) + ")";
  }
  return std::nullopt;
}

// "setcpucount" 1 leaves the boot CPU alone running, however many the machine has, and
// the walk up brings back every one. Other daemons on the same kernel hold nothing that
// keeps a CPU in (their accepting threads reserve no bandwidth), and they go on serving.
TEST_F(CpuDaemonTest, SetCpuCountWalksToOneCpuAndBack) {
  if (const auto why = HotPlugUnavailable()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    struct Other {
      const char* binary;
      const char* socket;
      bool admits_us;
    };
    std::vector<Other> others;
  };
  const Case cases[] = {
      {"alone", {}},
      {"beside two other daemons",
       {{PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET, false},
        {PRIVHELPER_PY_TEST_DAEMON, PRIVHELPER_PY_TEST_SOCKET, true}}},
  };
  const std::pair<int, int> all = LscpuCounts("--all");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OnlineCpuRestorer restorer;
    std::vector<std::unique_ptr<DaemonProcess>> others;
    std::set<pid_t> ours{daemon_.pid()};
    for (const auto& other : c.others) {
      others.push_back(std::make_unique<DaemonProcess>(other.binary, other.socket));
      ASSERT_TRUE(others.back()->Start() && others.back()->WaitUp()) << others.back()->Log();
      ours.insert(others.back()->pid());
    }

    // Deadline reservations of other programs can keep CPUs in for a while: tried again,
    // and skipped (naming them) only when they still do. Ours never may.
    Dictionary down;
    std::set<int> online_at_one;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string blockers;
    do {
      down = SetCpuCount(1);
      online_at_one = OnlineCpus();
      blockers = online_at_one.size() == 1 ? "" : ForeignDeadlineThreads(ours);
    } while (!blockers.empty() && std::chrono::steady_clock::now() < deadline);
    if (!blockers.empty()) {
      GTEST_SKIP() << "CPUs " << Describe(online_at_one)
                   << " stayed online: deadline-scheduled threads of other programs (" << blockers
                   << ") do not leave room to take them offline";
    }
    EXPECT_EQ(down, (Dictionary{{"setcpu", "OK"}}));
    EXPECT_EQ(online_at_one, std::set<int>{0});
    EXPECT_EQ(IsRunning(0), (Dictionary{{"isrunning", 2}}));
    EXPECT_EQ(IsRunning(1), (Dictionary{{"isrunning", 1}}));
    EXPECT_EQ(CpuInfo(), Expected(all, {1, 1}));
    for (std::size_t i = 0; i < others.size(); ++i) {
      EXPECT_TRUE(others[i]->Running()) << others[i]->Log();
      if (!c.others[i].admits_us) continue;
      auto connection = others[i]->Connect();
      Dictionary reply;
      ASSERT_NE(connection, nullptr) << others[i]->Log();
      EXPECT_EQ(connection->Call({{"isrunning", ""}, {"cpu", 1}}, 10s, reply), AwaitStatus::kReply);
      EXPECT_EQ(reply, (Dictionary{{"isrunning", 1}}));
    }

    EXPECT_EQ(SetCpuCount(all.first), (Dictionary{{"setcpu", "OK"}}));
    EXPECT_TRUE(restorer.Missing().empty()) << "still offline: " << Describe(restorer.Missing());
    EXPECT_EQ(CpuInfo(), Expected(all, LscpuCounts("--online")));
  }
}

}  // namespace
}  // namespace privhelper::e2e
