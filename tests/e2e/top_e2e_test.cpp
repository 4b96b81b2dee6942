// privhelperctl top against the real daemon: batch frames checked against ps, the
// name a process gives itself shown escaped, the live view driven on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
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

// A process the test made, killed and reaped at the end.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

// One process row of a batch frame.
struct TopRow {
  std::string user;
  char state = 0;
  int nice = 0, threads = 0;
  long long rss_kib = 0;
  double cpu = 0;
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
      part = kRows;
    } else {
      std::istringstream fields(line);
      long pid = 0;
      TopRow row;
      long long virt = 0;
      std::string time;
      fields >> pid >> row.user >> row.state >> row.nice >> row.threads >> row.rss_kib >> virt >> row.cpu >> time;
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
pid_t StartSpinner() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "spin\x1b[2Jx", 0, 0, 0);
    for (;;) asm volatile("");
  }
  return pid;
}
pid_t StartThreads() {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "top-threads", 0, 0, 0);
    for (int i = 0; i < 3; ++i) std::thread([] { ::pause(); }).detach();
    ::pause();
    ::_exit(0);
  }
  return pid;
}

TEST_F(TopE2eTest, BatchFramesMatchPs) {
  Process spinner(StartSpinner());
  Process threads(StartThreads());
  ASSERT_TRUE(PollUntil([&] {
    return ProcText(spinner.pid(), "comm") == "spin\x1b[2Jx\n" &&
           ProcText(threads.pid(), "status").find("Threads:\t4\n") != std::string::npos;
  }));

  // Processes come, go and exec around us: ps before and after, and only what held
  // still between them is compared.
  const std::map<long, PsRow> ps_before = PsTable();
  const CtlRun run = Top({"top", "-b", "-n", "2", "-d", "0.5", "-s", "pid"});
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
    ASSERT_EQ(frame.header.size(), 4u);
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
      // Within one tick (10 ms of 500) per thread, and the scans' own spread.
      EXPECT_LE(row.cpu, 100.0 * row.threads + 10) << pid << " " << row.name;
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
      EXPECT_NEAR(static_cast<double>(row.rss_kib), static_cast<double>(expected.rss_kib),
                  0.1 * static_cast<double>(expected.rss_kib) + 256);
    }
    EXPECT_GE(shown[threads.pid()].threads, 4);
    EXPECT_LE(shown[threads.pid()].threads, 4 + testing::kSanitizerThreads);
    EXPECT_EQ(shown[threads.pid()].name, "top-threads");
    EXPECT_EQ(shown[threads.pid()].state, 'S');
    EXPECT_EQ(shown[threads.pid()].cpu, 0.0);
    EXPECT_EQ(shown[spinner.pid()].name, "spin\\e[2Jx");
    // It spins all the time it is given; the machine is shared, so only "clearly busy".
    EXPECT_GT(shown[spinner.pid()].cpu, 5.0);
  }
}

TEST_F(TopE2eTest, SortedByCpuShareByDefault) {
  Process spinner(StartSpinner());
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

}  // namespace
}  // namespace privhelper::e2e
