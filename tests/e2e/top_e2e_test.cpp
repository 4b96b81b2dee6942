// privhelperctl top against the real daemon: batch frames checked against ps, the
// name a process gives itself shown escaped, the live view driven on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "privhelper_settings.h"
#include "fakes/child_process.h"
#include "support/sanitizer.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;

using CtlRun = testing::ProgramRun;

// privhelperctl with `args`, no shell between; stdout and stderr kept apart.
CtlRun Ctl(const std::string& socket, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {PRIVHELPER_CTL, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv);
}

std::string ProcText(pid_t pid, const char* file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The Threads: line of `pid`'s status; 0 if unreadable.
int ThreadCount(pid_t pid) {
  const std::string status = ProcText(pid, "status");
  const std::size_t at = status.find("\nThreads:\t");
  return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 10);
}

// The kernel's user plus system time of `pid`, in clock ticks; -1 if unreadable.
long CpuTicks(pid_t pid) {
  const std::string stat = ProcText(pid, "stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  // After the name: state is field 3, utime 14, stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

// One process row of a batch frame.
struct TopRow {
  std::string user;
  char state = 0;
  int nice = 0, threads = 0;
  long long rss_kib = 0;
  double cpu = 0;
  double mem = 0;  // %MEM
  std::string name;
};
struct TopFrame {
  std::vector<std::string> header;
  std::vector<std::pair<long, TopRow>> rows;  // in the order shown
};

// Frames are the header lines, a blank line, the column titles, the rows; a blank line
// between frames.
std::vector<TopFrame> ParseFrames(const std::string& text) {
  std::vector<TopFrame> frames;
  std::istringstream in(text);
  std::string line;
  enum { kHeader, kColumns, kRows } part = kHeader;
  while (std::getline(in, line)) {
    if (line.rfind("privhelperctl top - ", 0) == 0) {
      frames.emplace_back();
      part = kHeader;
    }
    if (frames.empty()) continue;
    if (line.empty()) {
      if (part == kHeader) part = kColumns;
      continue;
    }
    if (part == kHeader) {
      frames.back().header.push_back(line);
    } else if (part == kColumns) {
      EXPECT_EQ(line.rfind("    PID USER", 0), 0u) << line;
      EXPECT_NE(line.find(" %CPU  %MEM       TIME NAME"), std::string::npos) << line;
      part = kRows;
    } else {
      std::istringstream fields(line);
      long pid = 0;
      TopRow row;
      long long virt = 0;
      std::string time;
      fields >> pid >> row.user >> row.state >> row.nice >> row.threads >> row.rss_kib >> virt >> row.cpu >> row.mem >> time;
      EXPECT_FALSE(fields.fail()) << line;
      std::getline(fields, row.name);
      if (!row.name.empty() && row.name[0] == ' ') row.name.erase(0, 1);
      frames.back().rows.emplace_back(pid, row);
    }
  }
  return frames;
}

struct PsRow {
  std::string user;
  int threads = 0;
  long long rss_kib = 0;
  std::string comm;
};
std::map<long, PsRow> PsTable() {
  std::map<long, PsRow> table;
  std::istringstream in(testing::CommandOutput("ps -e -o pid=,user:40=,nlwp=,rss=,comm="));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long pid;
    PsRow row;
    fields >> pid >> row.user >> row.threads >> row.rss_kib;
    std::getline(fields, row.comm);
    row.comm.erase(0, row.comm.find_first_not_of(' '));
    table[pid] = row;
  }
  return table;
}

class TopE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.Start() && daemon_.WaitUp()) << daemon_.Log(); }
  CtlRun Top(const std::vector<std::string>& args) { return Ctl(daemon_.socket_path(), args); }

  DaemonProcess daemon_{PRIVHELPER_CTL_TEST_DAEMON, PRIVHELPER_CTL_TEST_SOCKET};
};

// A child that spins on the processor under a name with a terminal escape in it, and
// one that waits in four threads.
void Spin(const std::function<void()>& ready) {
  ::prctl(PR_SET_NAME, "spin\x1b[2Jx", 0, 0, 0);
  ready();
  for (;;) asm volatile("");
}
void WaitInFourThreads(const std::function<void()>& ready) {
  ::prctl(PR_SET_NAME, "top-threads", 0, 0, 0);
  for (int i = 0; i < 3; ++i) std::thread([] { ::pause(); }).detach();
  ready();
}

TEST_F(TopE2eTest, BatchFramesMatchPs) {
  testing::ReadyChild spinner(Spin);
  testing::ReadyChild threads(WaitInFourThreads);
  // Its three threads are up; a sanitizer's runtime may add threads of its own.
  ASSERT_TRUE(PollUntil([&] {
    return ProcText(spinner.pid(), "comm") == "spin\x1b[2Jx\n" && ThreadCount(threads.pid()) >= 4;
  })) << ProcText(threads.pid(), "status");

  // Processes come, go and exec around us: ps before and after, and only what held
  // still between them is compared.
  const std::map<long, PsRow> ps_before = PsTable();
  const long threads_ticks_before = CpuTicks(threads.pid());
  const CtlRun run = Top({"top", "-b", "-n", "2", "-d", "0.5", "-s", "pid"});
  const long threads_ticks_after = CpuTicks(threads.pid());
  ASSERT_GE(threads_ticks_before, 0);
  ASSERT_GE(threads_ticks_after, threads_ticks_before);
  // The sleeper's share in any frame is at most what the kernel counted for it over the
  // whole run, spread over one 0.5 s interval (a sanitizer's runtime thread in it may
  // work): 0.0 when the kernel counted nothing.
  const double threads_cpu_bound =
      100.0 * static_cast<double>(threads_ticks_after - threads_ticks_before) /
          static_cast<double>(::sysconf(_SC_CLK_TCK)) / 0.5 + 0.05;
  std::map<long, PsRow> ps = PsTable();
  std::erase_if(ps, [&](const auto& entry) {
    const auto it = ps_before.find(entry.first);
    return it == ps_before.end() || it->second.user != entry.second.user || it->second.comm != entry.second.comm;
  });
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a raw escape reached the output";
  const std::vector<TopFrame> frames = ParseFrames(run.out);
  ASSERT_EQ(frames.size(), 2u) << run.out;

  const long processors = ::sysconf(_SC_NPROCESSORS_CONF);
  for (const TopFrame& frame : frames) {
    ASSERT_EQ(frame.header.size(), 7u);
    EXPECT_NE(frame.header[0].find("every 0.5 s, sorted by pid"), std::string::npos) << frame.header[0];
    EXPECT_EQ(frame.header[1].rfind("Tasks: " + std::to_string(frame.rows.size()) + " total, ", 0), 0u)
        << frame.header[1];
    EXPECT_EQ(frame.header[2].rfind("Processors: ", 0), 0u) << frame.header[2];
    EXPECT_NE(frame.header[2].find(" logical of " + std::to_string(processors) + ","), std::string::npos)
        << frame.header[2];

    std::map<long, TopRow> shown;
    long previous = 0;
    double total = 0;
    for (const auto& [pid, row] : frame.rows) {
      EXPECT_GT(pid, previous) << "rows not in pid order";
      previous = pid;
      shown[pid] = row;
      total += row.cpu;
    }
    EXPECT_LE(total, 100.0 * static_cast<double>(processors) + 20);

    // Every process ps also saw: the same user, and the name (15 bytes of it: ps and the
    // daemon differ beyond). A kernel worker's name changes with its work: left out.
    int compared = 0;
    for (const auto& [pid, row] : shown) {
      const auto it = ps.find(pid);
      if (it == ps.end() || row.name.find('\\') != std::string::npos || row.name.starts_with("kworker/")) continue;
      ++compared;
      EXPECT_EQ(row.user, it->second.user) << pid;
      EXPECT_EQ(row.name.substr(0, 15), it->second.comm.substr(0, 15)) << pid;
    }
    EXPECT_GT(compared, 10);

    // Processes that hold still (ours): threads exact, resident memory within 10% and
    // 256 KiB.
    for (const long pid : {static_cast<long>(threads.pid()), static_cast<long>(spinner.pid())}) {
      SCOPED_TRACE(pid);
      ASSERT_TRUE(shown.count(pid) && ps.count(pid));
      const TopRow& row = shown[pid];
      const PsRow& expected = ps.at(pid);
      EXPECT_EQ(row.threads, expected.threads);
      // Within one tick (10 ms of 500) per thread, and the scans' own spread. Only for
      // these: another process's threads that ended within the interval count in its
      // share but not in its threads.
      EXPECT_LE(row.cpu, 100.0 * row.threads + 10);
      EXPECT_NEAR(static_cast<double>(row.rss_kib), static_cast<double>(expected.rss_kib),
                  0.1 * static_cast<double>(expected.rss_kib) + 256);
    }
    EXPECT_GE(shown[threads.pid()].threads, 4);
    EXPECT_LE(shown[threads.pid()].threads, 4 + testing::kSanitizerThreads);
    EXPECT_EQ(shown[threads.pid()].name, "top-threads");
    EXPECT_EQ(shown[threads.pid()].state, 'S');
    EXPECT_LE(shown[threads.pid()].cpu, threads_cpu_bound);
    EXPECT_EQ(shown[spinner.pid()].name, "spin\\e[2Jx");
    // It spins all the time it is given; the machine is shared, so only "clearly busy".
    EXPECT_GT(shown[spinner.pid()].cpu, 5.0);
  }
}

// /proc/meminfo's values (kB) by name, and /proc/loadavg's three averages.
std::map<std::string, double> Meminfo() {
  std::map<std::string, double> values;
  std::ifstream in("/proc/meminfo");
  std::string name;
  double kb = 0;
  while (in >> name >> kb) {
    values[name.substr(0, name.size() - 1)] = kb;
    in.ignore(64, '\n');
  }
  return values;
}
std::vector<double> LoadAverages() {
  std::ifstream in("/proc/loadavg");
  std::vector<double> loads(3);
  in >> loads[0] >> loads[1] >> loads[2];
  return loads;
}
// The numbers of a header line, in order ("MiB Mem: 1.5 total, ..." gives 1.5, ...).
std::vector<double> Numbers(const std::string& line) {
  std::vector<double> numbers;
  std::string text = line.substr(line.find(':') + 1);
  std::replace(text.begin(), text.end(), ',', ' ');
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word[0] >= '0' && word[0] <= '9') numbers.push_back(std::stod(word));
  }
  return numbers;
}

// The batch frame has the live view's memory, swap and load lines and its %MEM column.
// What moves is held to what the kernel said just before and just after the frame.
TEST_F(TopE2eTest, BatchShowsMemorySwapLoadAndMemoryShares) {
  const std::map<std::string, double> mem_before = Meminfo();
  // A process resident in half a percent of the machine's memory (at least 64 MiB), so
  // that its %MEM is not 0.0 and can be held against ps's.
  const std::size_t bytes =
      std::max<std::size_t>(64u << 20, static_cast<std::size_t>(mem_before.at("MemTotal") * 1024 * 0.005));
  testing::ReadyChild holder([bytes](const std::function<void()>& ready) {
    ::prctl(PR_SET_NAME, "top-holder", 0, 0, 0);
    std::vector<char> held(bytes, 1);
    ready();
    for (;;) ::pause();
  });
  ASSERT_TRUE(holder.ready());
  const std::vector<double> load_before = LoadAverages();
  const CtlRun run = Top({"top", "-b", "-n", "1", "-d", "0.2", "-s", "pid"});
  const std::vector<double> load_after = LoadAverages();
  const std::map<std::string, double> mem_after = Meminfo();
  const std::string ps = testing::CommandOutput("ps -o %mem= -p " + std::to_string(holder.pid()));
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<TopFrame> frames = ParseFrames(run.out);
  ASSERT_EQ(frames.size(), 1u) << run.out;
  const TopFrame& frame = frames[0];
  ASSERT_EQ(frame.header.size(), 7u) << run.out;

  // One MiB shown is 1024 kB of /proc/meminfo; the totals hold still, the rest is
  // between the two reads (and the 0.05 MiB of the rounding to one decimal).
  auto mib = [](const std::map<std::string, double>& m, const char* name) { return m.at(name) / 1024; };
  auto between = [](double shown, double a, double b, double slack) {
    return shown >= std::min(a, b) - 0.05 - slack && shown <= std::max(a, b) + 0.05 + slack;
  };
  // What other processes allocate and free moves the free and used figures both ways
  // between the two reads, so those may stray from them by a sliver of the total.
  const double moving = mib(mem_before, "MemTotal") / 100;
  struct Value {
    const char* name;
    double shown;
    double before, after;
    double slack = 0;
  };
  ASSERT_EQ(frame.header[4].rfind("MiB Mem: ", 0), 0u) << frame.header[4];
  ASSERT_EQ(frame.header[5].rfind("MiB Swap: ", 0), 0u) << frame.header[5];
  ASSERT_EQ(frame.header[6].rfind("Load average: ", 0), 0u) << frame.header[6];
  const std::vector<double> mem = Numbers(frame.header[4]), swap = Numbers(frame.header[5]),
                            load = Numbers(frame.header[6]);
  ASSERT_EQ(mem.size(), 4u);
  ASSERT_EQ(swap.size(), 3u);
  ASSERT_EQ(load.size(), 3u);
  auto used = [&](const std::map<std::string, double>& m) { return mib(m, "MemTotal") - mib(m, "MemAvailable"); };
  auto swap_used = [&](const std::map<std::string, double>& m) { return mib(m, "SwapTotal") - mib(m, "SwapFree"); };
  const std::vector<Value> values = {
      {"memory total", mem[0], mib(mem_before, "MemTotal"), mib(mem_after, "MemTotal")},
      {"memory free", mem[1], mib(mem_before, "MemFree"), mib(mem_after, "MemFree"), moving},
      {"memory used", mem[2], used(mem_before), used(mem_after), moving},
      {"memory available", mem[3], mib(mem_before, "MemAvailable"), mib(mem_after, "MemAvailable"), moving},
      {"swap total", swap[0], mib(mem_before, "SwapTotal"), mib(mem_after, "SwapTotal")},
      {"swap free", swap[1], mib(mem_before, "SwapFree"), mib(mem_after, "SwapFree"), moving},
      {"swap used", swap[2], swap_used(mem_before), swap_used(mem_after), moving},
      // The kernel moves its averages every 5 s, by one step between these two reads.
      {"load 1 min", load[0], load_before[0], load_after[0]},
      {"load 5 min", load[1], load_before[1], load_after[1]},
      {"load 15 min", load[2], load_before[2], load_after[2]},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(between(v.shown, v.before, v.after, v.slack)) << v.shown << " not within " << v.before << " .. " << v.after;
  }

  // %MEM is resident size over MemTotal, as ps's %mem: ps truncates to one decimal, we
  // round, and the holder's resident size may move by 10 %.
  const auto row = std::find_if(frame.rows.begin(), frame.rows.end(),
                                [&](const auto& r) { return r.first == holder.pid(); });
  ASSERT_NE(row, frame.rows.end()) << run.out;
  ASSERT_FALSE(ps.empty());
  const double expected = std::stod(ps);
  EXPECT_GT(row->second.mem, 0.0);
  EXPECT_NEAR(row->second.mem, expected, 0.1 + 0.1 * expected) << "ps says " << ps;
}

TEST_F(TopE2eTest, SortedByCpuShareByDefault) {
  testing::ReadyChild spinner(Spin);
  ASSERT_TRUE(PollUntil([&] { return ProcText(spinner.pid(), "comm") == "spin\x1b[2Jx\n"; }));
  const CtlRun run = Top({"top", "--batch", "--iterations", "1", "--delay", "0.5"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<TopFrame> frames = ParseFrames(run.out);
  ASSERT_EQ(frames.size(), 1u) << run.out;
  double previous = 1e9;
  bool seen = false;
  for (const auto& [pid, row] : frames[0].rows) {
    EXPECT_LE(row.cpu, previous) << pid;
    previous = row.cpu;
    seen = seen || pid == spinner.pid();
  }
  EXPECT_TRUE(seen);
  EXPECT_NE(frames[0].header[0].find("sorted by CPU"), std::string::npos);
}

TEST_F(TopE2eTest, RefusalsExitTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"top", "-n", "1"}, "the live view needs a terminal; use -b"},  // stdout is a pipe here
      {{"top", "-b", "-n", "-1"}, "--iterations"},
      {{"top", "-b", "-d", "0"}, "--delay"},
      {{"top", "-b", "-s", "colour"}, "--sort"},
      {{"--json", "top", "-b"}, "--json is not for top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const CtlRun run = Top(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// A refused user learns that it was refused, with exit status 4, as from every other
// command: the first scan comes before the terminal is taken. So does one for whom no
// daemon listens (3).
TEST(TopErrorsTest, RefusedOrNoDaemonIsToldWithItsStatus) {
  // This daemon admits the test binary only, not privhelperctl.
  DaemonProcess refusing(PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath));
  ASSERT_TRUE(refusing.Start() && refusing.WaitUp()) << refusing.Log();
  struct Case {
    const char* name;
    std::string socket;
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"live view, refused", refusing.socket_path(), {"top"}, 4, "it refused this client"},
      {"batch, refused", refusing.socket_path(), {"top", "-b", "-n", "1"}, 4, "it refused this client"},
      {"live view, no daemon", "/tmp/privhelper-nosuch/none.sock", {"top"}, 3, "is privhelperd running?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {PRIVHELPER_CTL, "--socket", c.socket};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testing::ProgramRun run = testing::RunProgram(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("privhelperctl: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// The live view on a terminal (util-linux's script gives it one): it draws through the
// terminal library, takes a key to sort by memory, and quits on q long before its
// next scan would be due.
TEST_F(TopE2eTest, LiveViewSortsAndQuitsOnKeys) {
  const std::string command = "printf mq | TERM=xterm script -qec '" + std::string(PRIVHELPER_CTL) + " --socket " +
                              daemon_.socket_path() + " top -d 60' /dev/null";
  const auto started = std::chrono::steady_clock::now();
  int status = -1;
  const std::string screen = testing::CommandOutput(command, &status);
  EXPECT_EQ(status, 0) << screen;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_NE(screen.find("\x1b[?1049h"), std::string::npos) << "no alternate screen";
  EXPECT_NE(screen.find("sorted by CPU"), std::string::npos);
  EXPECT_NE(screen.find("memory"), std::string::npos);
  EXPECT_NE(screen.find("PID USER"), std::string::npos);
}

// Only the live view loads the terminal library: the subcommands that draw no screen
// (ps above all, which scripts run often) start without mapping it. The dynamic
// loader's own account (LD_DEBUG=libs, one file per process) tells what each run opened.
TEST_F(TopE2eTest, OnlyTheLiveViewLoadsTheTerminalLibrary) {
  char dir_template[] = "/tmp/privhelper-libs-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  struct RemovedAtEnd {
    std::filesystem::path path;
    ~RemovedAtEnd() { std::filesystem::remove_all(path); }
  } removed_at_end{dir};
  const std::string ctl = std::string(PRIVHELPER_CTL) + " --socket " + daemon_.socket_path();
  struct Case {
    const char* name;
    std::string command;  // %LD% stands for the loader's settings
    bool loads;
  };
  const Case cases[] = {
      {"ps", "%LD% " + ctl + " ps >/dev/null", false},
      {"info", "%LD% " + ctl + " info 1 >/dev/null", false},
      {"batch top", "%LD% " + ctl + " top -b -n 1 -d 0.1 >/dev/null", false},
      {"help", "%LD% " + ctl + " --help >/dev/null", false},
      {"live view", "printf q | TERM=xterm script -qec '%LD% " + ctl + " top -d 60' /dev/null >/dev/null", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = "run" + std::to_string(n++);
    std::string command = c.command;
    command.replace(command.find("%LD%"), 4, "LD_DEBUG=libs LD_DEBUG_OUTPUT=" + (dir / prefix).string());
    int status = -1;
    testing::CommandOutput(command, &status);
    EXPECT_EQ(status, 0) << command;
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind(prefix + ".", 0) != 0) continue;
      std::ifstream in(entry.path());
      log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The loader's account exists: it names the C library every run loads.
    ASSERT_NE(log.find("libc.so"), std::string::npos) << command;
    EXPECT_EQ(log.find("libncursesw") != std::string::npos, c.loads) << log;
    if (!c.loads) EXPECT_EQ(log.find("libtinfo"), std::string::npos) << log;
  }
}

// tmux runs the live view as a person's terminal does: keys sent with send-keys, the
// screen read with capture-pane, each awaited against a deadline. On a server of its
// own, ended with the test.
class Tmux {
 public:
  explicit Tmux(const std::string& command)
      : server_("privhelper-top-" + std::to_string(::getpid())), ok_(Run("new-session -d -s top -x 200 -y 30 " + Quote(command))) {}
  ~Tmux() { Run("kill-server"); }
  bool ok() const { return ok_; }
  void Keys(const std::string& keys) { Run("send-keys -t top " + keys); }
  std::string Screen() { return testing::CommandOutput(Tmux::Command("capture-pane -p -t top")); }
  // The screen once `holds` is true of it, within 15 s; the last screen is kept for
  // messages either way.
  bool WaitFor(const std::function<bool(const std::string&)>& holds) {
    return PollUntil([&] { return holds(screen_ = Screen()); }, 15s);
  }
  bool WaitForText(const std::string& text) {
    return WaitFor([&](const std::string& screen) { return screen.find(text) != std::string::npos; });
  }
  bool Ended() { return PollUntil([&] { return !Run("has-session -t top"); }, 15s); }
  const std::string& screen() const { return screen_; }

 private:
  static std::string Quote(const std::string& text) { return "'" + text + "'"; }
  std::string Command(const std::string& args) const { return "tmux -L " + server_ + " " + args + " 2>/dev/null"; }
  bool Run(const std::string& args) const { return std::system(Command(args).c_str()) == 0; }

  std::string server_;
  bool ok_;
  std::string screen_;
};

// A child that waits under `name`.
std::function<void(const std::function<void()>&)> Named(const char* name) {
  return [name](const std::function<void()>& ready) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    ready();
  };
}

// The rows of a screen that show `name`.
int RowsNaming(const std::string& screen, const std::string& name) {
  return testing::CountOccurrences(screen, " " + name + "\n");
}

TEST_F(TopE2eTest, LiveViewWorksAsAPersonUsesIt) {
  if (std::system("command -v tmux >/dev/null") != 0) GTEST_SKIP() << "tmux is not installed";
  testing::ReadyChild first(Named("phtop-kid"));
  testing::ReadyChild second(Named("phtop-kid"));
  testing::ReadyChild other(Named("phtop-other"));
  Tmux tmux(std::string(PRIVHELPER_CTL) + " --socket " + daemon_.socket_path() + " top -d 1");
  ASSERT_TRUE(tmux.ok());
  ASSERT_TRUE(tmux.WaitForText("PID USER")) << tmux.screen();
  // top's header: memory and load beside the tasks, and a %MEM column.
  EXPECT_NE(tmux.screen().find("MiB Mem: "), std::string::npos) << tmux.screen();
  EXPECT_NE(tmux.screen().find("Load average: "), std::string::npos) << tmux.screen();
  EXPECT_NE(tmux.screen().find("%MEM"), std::string::npos) << tmux.screen();

  tmux.Keys("?");
  ASSERT_TRUE(tmux.WaitForText("privhelperctl top: keys")) << tmux.screen();
  tmux.Keys("x");
  ASSERT_TRUE(tmux.WaitForText("PID USER")) << tmux.screen();

  // A filter by name: only the two children named so remain.
  tmux.Keys("/ phtop-kid Enter");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return RowsNaming(screen, "phtop-kid") == 2 && screen.find("phtop-other") == std::string::npos &&
           screen.find("only \"phtop-kid\"") != std::string::npos;
  })) << tmux.screen();

  // Sorted by pid, then reversed: the later child comes first.
  const pid_t later = std::max(first.pid(), second.pid());
  const pid_t earlier = std::min(first.pid(), second.pid());
  tmux.Keys("p R");
  ASSERT_TRUE(tmux.WaitFor([&](const std::string& screen) {
    const auto a = screen.find(" " + std::to_string(later) + " ");
    const auto b = screen.find(" " + std::to_string(earlier) + " ");
    return screen.find("reversed") != std::string::npos && a != std::string::npos && b != std::string::npos && a < b;
  })) << tmux.screen();

  // r: the first row's process (the default) reniced through the daemon; the status
  // line tells the value it now has, and ps agrees.
  tmux.Keys("r Enter 7 Enter");
  ASSERT_TRUE(tmux.WaitForText("process " + std::to_string(later) + ": nice value now 7")) << tmux.screen();
  EXPECT_EQ(std::stoi(testing::CommandOutput("ps -o ni= -p " + std::to_string(later))), 7);
  // A value the kernel would clamp is refused, and said so.
  tmux.Keys("r Enter 30 Enter");
  ASSERT_TRUE(tmux.WaitForText("nice value 30 is outside -20..19")) << tmux.screen();

  // k: a signal typed by name to a pid typed in.
  tmux.Keys("k " + std::to_string(earlier) + " Enter HUP Enter");
  ASSERT_TRUE(tmux.WaitForText("sent HUP to process " + std::to_string(earlier))) << tmux.screen();
  int status = 0;
  EXPECT_TRUE(PollUntil([&] { return ::waitpid(earlier, &status, WNOHANG) == earlier; }, 10s));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

  // The command line on a toggle: this privhelperctl's own, as the daemon reads it
  // (filtered by its name, so that the busy machine's newer processes do not push it off
  // the screen).
  tmux.Keys("/ privhelperctl Enter a");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return screen.find("COMMAND") != std::string::npos &&
           screen.find(std::string(PRIVHELPER_CTL) + " --socket ") != std::string::npos;
  })) << tmux.screen();
  tmux.Keys("a / Enter");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return screen.find("TIME NAME") != std::string::npos && screen.find("only \"") == std::string::npos;
  })) << tmux.screen();

  // Scrolling: End shows the last rows, Home the first again (sorted by pid, reversed:
  // pid 1 is last).
  tmux.Keys("End");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return screen.find("\n      1 ") != std::string::npos;
  })) << tmux.screen();
  tmux.Keys("Home");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return screen.find("\n      1 ") == std::string::npos && screen.find("PID USER") != std::string::npos;
  })) << tmux.screen();
  tmux.Keys("PageDown");
  ASSERT_TRUE(tmux.WaitFor([](const std::string& screen) {
    return screen.find("PID USER") != std::string::npos;
  })) << tmux.screen();

  tmux.Keys("q");
  EXPECT_TRUE(tmux.Ended());
}

}  // namespace
}  // namespace privhelper::e2e
