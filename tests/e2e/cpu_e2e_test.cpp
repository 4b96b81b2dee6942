// The processor commands through the daemon, against the real kernel. The hot-plug test
// takes cpu1 offline for a moment and always puts it back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;

constexpr char kCpu1Online[] = "/sys/devices/system/cpu/cpu1/online";

std::optional<std::string> ReadText(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// 0 when written, otherwise the errno of the refusal.
int WriteOnline(char value) {
  const int fd = ::open(kCpu1Online, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::write(fd, &value, 1) == 1 ? 0 : errno;
  ::close(fd);
  return error;
}

// Puts cpu1 back online if it is found offline; true when it runs afterwards.
bool RestoreCpu1() {
  if (ReadText(kCpu1Online) != "0\n") return true;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (WriteOnline('1') == 0) return true;
  }
  return ReadText(kCpu1Online) == "1\n";
}

// Restores on every way out of a test body, failed assertions included.
struct Cpu1Guard {
  ~Cpu1Guard() {
    if (!RestoreCpu1()) ADD_FAILURE() << "cpu1 could not be put back online";
  }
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

// Threads of other processes running under SCHED_DEADLINE, as ps shows them. The kernel
// refuses to take a CPU offline while the deadline reservations would not fit on the
// CPUs left, and test daemons of other builds on this machine hold such reservations.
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
    // A run that died with cpu1 offline left it so; the daemon must see it online.
    ASSERT_TRUE(RestoreCpu1());
    ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log();
    connection_ = daemon_.Connect();
    ASSERT_NE(connection_, nullptr);
  }
  void TearDown() override { EXPECT_TRUE(RestoreCpu1()); }

  Dictionary Call(const Dictionary& request) {
    Dictionary reply;
    EXPECT_EQ(connection_->Call(request, 10s, reply), AwaitStatus::kReply) << daemon_.Log();
    return reply;
  }
  Dictionary IsRunning(std::int64_t index) { return Call({{"isrunning", ""}, {"cpu", index}}); }
  Dictionary CpuInfo() { return Call({{"requestcpuinfo", ""}}); }
  static Dictionary Expected(std::pair<int, int> all, std::pair<int, int> online) {
    return {{"cpuinfo", Dictionary{{"logical_cpu_max", all.first},
                                   {"physical_cpu_max", all.second},
                                   {"logical_cpu", online.first},
                                   {"physical_cpu", online.second}}}};
  }

  // setcpucount to 1, then to 2, reading cpu1's state between; checks each answer.
  // Skips when deadline threads of processes other than `own` keep cpu1 in.
  void WalkCpu1OutAndBack(const std::set<pid_t>& own);

  Cpu1Guard guard_;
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

// Whether cpu1 can be hot-plugged by this test; the reason when not.
std::optional<std::string> HotPlugUnavailable() {
  if (::geteuid() != 0) return "hot-plug needs root";
  if (!ReadText(kCpu1Online)) return std::string(kCpu1Online) + " is missing: cpu1 cannot be hot-plugged here";
  // Writing 1 to an online CPU changes nothing, and shows whether writes are allowed.
  if (const int error = WriteOnline('1'); error != 0) {
    return std::string(kCpu1Online) + " refuses writes (" + std::strerror(error) + ")";
  }
  if (LscpuCounts("--all").first != 2) return "written for a machine of two CPUs";
  return std::nullopt;
}

// The scheduling class ps shows for a process's main thread ("DLN" for SCHED_DEADLINE).
std::string SchedulingClass(pid_t pid) {
  std::string cls = testing::CommandOutput("ps -o cls= -p " + std::to_string(pid));
  while (!cls.empty() && (cls.back() == '\n' || cls.back() == ' ')) cls.pop_back();
  while (!cls.empty() && cls.front() == ' ') cls.erase(0, 1);
  return cls;
}

TEST_F(CpuDaemonTest, SetCpuCountTakesCpu1OfflineAndBack) {
  if (const auto why = HotPlugUnavailable()) GTEST_SKIP() << *why;
  WalkCpu1OutAndBack({daemon_.pid()});
}

// Each daemon holds half a CPU under SCHED_DEADLINE; two of them on two CPUs hold a whole
// one, and the kernel refuses to take a CPU offline (EBUSY) while the reservations would
// not fit on the CPUs left. The daemon gives its own back for the walk, so a second
// daemon beside it does not stop it.
TEST_F(CpuDaemonTest, SetCpuCountWorksBesideASecondDaemon) {
  if (const auto why = HotPlugUnavailable()) GTEST_SKIP() << *why;
  DaemonProcess second(PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET);
  ASSERT_TRUE(second.Start() && second.WaitUp()) << second.Log();
  // Both hold their reservation: the situation the walk used to fail in. Where the
  // kernel granted one of them none, that situation is not here to test.
  for (const pid_t pid : {daemon_.pid(), second.pid()}) {
    if (const std::string cls = SchedulingClass(pid); cls != "DLN") {
      GTEST_SKIP() << "daemon " << pid << " runs as " << cls << ", without a deadline reservation";
    }
  }
  WalkCpu1OutAndBack({daemon_.pid(), second.pid()});
  EXPECT_TRUE(second.Running()) << second.Log();
}

void CpuDaemonTest::WalkCpu1OutAndBack(const std::set<pid_t>& own) {
  // Tried again while other processes' deadline reservations keep the CPU in.
  Dictionary one, stopped, info_while_offline, two;
  std::optional<std::string> offline_state, online_state;
  std::string blockers;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    one = Call({{"setcpucount", ""}, {"count", 1}, {"hyper", 1}, {"prefer_phys", 0}});
    // Read everything while cpu1 is out, then bring it back at once.
    offline_state = ReadText(kCpu1Online);
    stopped = IsRunning(1);
    info_while_offline = CpuInfo();
    two = Call({{"setcpucount", ""}, {"count", 2}, {"hyper", 1}, {"prefer_phys", 0}});
    online_state = ReadText(kCpu1Online);
    ASSERT_TRUE(RestoreCpu1());
    if (offline_state == "0\n") break;
    blockers = ForeignDeadlineThreads(own);
    if (blockers.empty()) break;  // nothing else to blame: the checks below report it
    while (!ForeignDeadlineThreads(own).empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  } while (std::chrono::steady_clock::now() < deadline);
  if (offline_state != "0\n" && !blockers.empty()) {
    GTEST_SKIP() << "cpu1 stayed online: deadline-scheduled threads of other processes ("
                 << blockers << ") do not leave room to take a CPU offline";
  }

  EXPECT_EQ(one, (Dictionary{{"setcpu", "OK"}}));
  EXPECT_EQ(offline_state, "0\n");
  EXPECT_EQ(stopped, (Dictionary{{"isrunning", 1}}));
  EXPECT_EQ(info_while_offline, Expected({2, 2}, {1, 1}));
  EXPECT_EQ(two, (Dictionary{{"setcpu", "OK"}}));
  EXPECT_EQ(online_state, "1\n");
  EXPECT_EQ(IsRunning(1), (Dictionary{{"isrunning", 2}}));
  EXPECT_EQ(IsRunning(0), (Dictionary{{"isrunning", 2}}));
}

}  // namespace
}  // namespace privhelper::e2e
