// privhelper-power: its command line, and samples read from fixture sysfs/proc trees
// (two packages, a wrapped counter, a missing domain, an unreadable counter, no
// powercap at all) with the counters changed between the two readings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "platform/linux/sys.h"
#include "power/power_sample.h"
#include "power/power_sources.h"
#include "support/polling.h"
#include "support/process_state.h"
#include "support/text_files.h"

namespace privhelper::power {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// count and interval_ms are compared for kRun alone; rows that end in help or an error carry 0
// there as filler.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  ParsedArguments::Kind kind;
  std::int64_t count;
  std::int64_t interval_ms;
};

TEST(PowerSamplerArgumentsTest, TheDaemonsVectorAndTheRefusals) {
  const std::vector<ArgumentCase> cases = {
      {"the daemon's vector", {"-s", "cpu_power", "--hide-cpu-duty-cycle", "-n", "1", "-i", "250"},
       ParsedArguments::kRun, 1, 250},
      {"no arguments", {}, ParsedArguments::kRun, 1, 1000},
      {"interval 0 samples every second", {"-i", "0"}, ParsedArguments::kRun, 1, 1000},
      {"negative interval", {"-i", "-2147483648"}, ParsedArguments::kRun, 1, 1000},
      {"interval at the bound", {"-i", "60000"}, ParsedArguments::kRun, 1, 60000},
      {"longer intervals get the bound", {"-i", "2147483647"}, ParsedArguments::kRun, 1, 60000},
      {"count 0: until stopped", {"-n", "0", "-i", "5"}, ParsedArguments::kRun, 0, 5},
      {"help", {"-n", "2", "--help"}, ParsedArguments::kHelp, 0, 0},
      {"another sampler", {"-s", "gpu_power"}, ParsedArguments::kError, 0, 0},
      {"not a number", {"-i", "10ms"}, ParsedArguments::kError, 0, 0},
      {"no value", {"-n"}, ParsedArguments::kError, 0, 0},
      {"unknown option", {"-x"}, ParsedArguments::kError, 0, 0},
      {"empty root", {"--root", ""}, ParsedArguments::kError, 0, 0},
  };
  for (const ArgumentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedArguments parsed = ParseArguments(c.args);
    EXPECT_EQ(parsed.kind, c.kind);
    if (c.kind != ParsedArguments::kRun) continue;
    EXPECT_EQ(parsed.options.count, c.count);
    EXPECT_EQ(parsed.options.interval_ms, c.interval_ms);
  }
}

TEST(PowerSamplerArithmeticTest, EnergyWrapsOnceAtTheRange) {
  EXPECT_EQ(EnergyDelta(100, 250, std::nullopt), 150u);
  // After a wrap the delta is what was left up to the range plus the new reading: 262143328850 -
  // 262143000000 + 1000000 = 1328850. Without a usable range a fall gives nullopt, which stays
  // distinct from a true delta of 0.
  EXPECT_EQ(EnergyDelta(262143000000, 1000000, 262143328850), 1328850u);
  EXPECT_EQ(EnergyDelta(500, 100, std::nullopt), std::nullopt);
  EXPECT_EQ(EnergyDelta(500, 100, 400), std::nullopt) << "a range below the start reading";
  // The first eight fields add up to 100, and taking off idle 70 and iowait 10 leaves busy 20. The
  // ninth field, guest, stays out of the total. The aggregate line gets cpu -1, and cpuX, having
  // no number, is skipped.
  const auto ticks = ParseProcStat("cpu  10 0 10 70 10 0 0 0 5 0\ncpu0 10 0 10 70 10 0 0 0\nintr 5\ncpuX 1 2 3 4\n");
  ASSERT_TRUE(ticks.has_value());
  ASSERT_EQ(ticks->size(), 2u);
  EXPECT_EQ((*ticks)[0].cpu, -1);
  EXPECT_EQ((*ticks)[0].total, 100u) << "guest time is already in user";
  EXPECT_EQ((*ticks)[0].busy, 20u);
  EXPECT_EQ((*ticks)[1].cpu, 0);
  EXPECT_FALSE(ParseProcStat("intr 5\n").has_value());
}

// A sysfs/proc tree in a temporary directory.
class Tree {
 public:
  Tree() {
    char path[] = "/tmp/privhelper-power-XXXXXX";
    root_ = ::mkdtemp(path);
  }
  ~Tree() { fs::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    WriteFile(root_ + "/" + path, text + "\n", 0644);
  }
  void Zone(const std::string& dir, const std::string& name, const std::string& energy,
            const std::string& range = "262143328850") {
    const std::string base = "sys/class/powercap/" + dir;
    Write(base + "/name", name);
    Write(base + "/energy_uj", energy);
    if (!range.empty()) Write(base + "/max_energy_range_uj", range);
  }
  void Remove(const std::string& path) { fs::remove_all(root_ + "/" + path); }
  Snapshot Read(std::int64_t at_us, bool end) {
    privhelper::UniqueFd fd = privhelper::OpenAt(AT_FDCWD, root_.c_str(), O_RDONLY | O_DIRECTORY);
    Snapshot snapshot = ReadSnapshot(fd.get(), end);
    snapshot.monotonic_us = at_us;
    return snapshot;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// before builds the tree for the first reading and after edits that same tree for the second.
// power_lines is the expected text between the sample header and the busy line.
struct TreeCase {
  const char* name;
  std::function<void(Tree&)> before;
  std::function<void(Tree&)> after;  // between the two readings, one second apart
  std::string power_lines;
};

TEST(PowerSamplerTreeTest, PowerFromFixtureTrees) {
  const auto two_packages = [](Tree& t) {
    t.Write("sys/class/powercap/intel-rapl/enabled", "1");  // a control type: no counter
    t.Zone("intel-rapl:0", "package-0", "10000000");
    t.Zone("intel-rapl:0:0", "core", "1000000");
    t.Zone("intel-rapl:0:1", "uncore", "0");
    t.Zone("intel-rapl:1", "package-1", "2000000");
    t.Zone("intel-rapl:1:0", "core", "7");  // package 1 has no uncore domain
  };
  // Microjoules gained in one second, divided by 1000, give milliwatts: package-0 gains 5000000
  // and shows 5000 mW, package-1 gains 3000000. The cpu total is their sum, 8000; core and uncore
  // lie within a package and are not added again.
  const auto two_packages_later = [](Tree& t) {
    t.Zone("intel-rapl:0", "package-0", "15000000");
    t.Zone("intel-rapl:0:0", "core", "3000000");
    t.Zone("intel-rapl:0:1", "uncore", "500000");
    t.Zone("intel-rapl:1", "package-1", "5000000");
    t.Zone("intel-rapl:1:0", "core", "1000007");
  };
  const std::vector<TreeCase> cases = {
      {"two packages", two_packages, two_packages_later,
       "power cpu 8000 mW\n"
       "power package-0 5000 mW\n"
       "power package-0/core 2000 mW\n"
       "power package-0/uncore 500 mW\n"
       "power package-1 3000 mW\n"
       "power package-1/core 1000 mW\n"},
      {"one package seen through two control types counts once",
       [](Tree& t) {
         // Both zones are named package-0, so the cpu total takes 4000 mW once, though each zone
         // still prints its own line.
         t.Zone("intel-rapl-mmio:0", "package-0", "0");
         t.Zone("intel-rapl:0", "package-0", "0");
       },
       [](Tree& t) {
         t.Zone("intel-rapl-mmio:0", "package-0", "4000000");
         t.Zone("intel-rapl:0", "package-0", "4000000");
       },
       "power cpu 4000 mW\npower package-0 4000 mW\npower package-0 4000 mW\n"},
      {"wrap-around",
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "262143000000"); },
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "1000000"); },
       "power cpu 1329 mW\npower package-0 1329 mW\n"},
      {"wrapped without a range",
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "5000", ""); },
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "10", ""); },
       "power cpu - counter wrapped, no max_energy_range_uj\n"
       "power package-0 - counter wrapped, no max_energy_range_uj\n"},
      {"a domain missing at the end",
       two_packages,
       [&](Tree& t) {
         two_packages_later(t);
         // uncore has a first reading but no second, so it is listed after the measured domains.
         // The total stays 8000 because packages alone feed it.
         t.Remove("sys/class/powercap/intel-rapl:0:1");
       },
       "power cpu 8000 mW\n"
       "power package-0 5000 mW\n"
       "power package-0/core 2000 mW\n"
       "power package-1 3000 mW\n"
       "power package-1/core 1000 mW\n"
       "power package-0/uncore - vanished during the sample\n"},
      {"an unreadable counter",
       two_packages,
       [&](Tree& t) {
         two_packages_later(t);
         // Root reads any file; a directory in its place cannot be read by anyone.
         t.Remove("sys/class/powercap/intel-rapl:1/energy_uj");
         // One package without a reading leaves the cpu total unknown; the 5000 mW of package-0 is
         // not shown as if it were the sum.
         fs::create_directory(t.root() + "/sys/class/powercap/intel-rapl:1/energy_uj");
       },
       "power cpu - unreadable counter\n"
       "power package-0 5000 mW\n"
       "power package-0/core 2000 mW\n"
       "power package-0/uncore 500 mW\n"
       "power package-1 - unreadable counter\n"
       "power package-1/core 1000 mW\n"},
      {"no powercap at all", [](Tree&) {}, [](Tree&) {}, "power cpu - no energy counters\n"},
      {"a name that is not one word",
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "0"); t.Zone("intel-rapl:0:0", "my dram\x1b[2J", "0"); },
       [](Tree& t) { t.Zone("intel-rapl:0", "package-0", "1000"); t.Zone("intel-rapl:0:0", "my dram\x1b[2J", "0"); },
       "power cpu 1 mW\npower package-0 1 mW\npower package-0/my_dram_[2J 0 mW\n"},
      {"powercap without packages",
       [](Tree& t) { t.Zone("intel-rapl:1", "psys", "0"); },
       [](Tree& t) { t.Zone("intel-rapl:1", "psys", "9000000"); },
       "power cpu - no package counters\npower psys 9000 mW\n"},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    // Busy goes from 2 of 10 ticks here to 4 of 20 below, a share of 2 / 10, hence the 20.0 % that
    // ends each case.
    tree.Write("proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
    c.before(tree);
    const Snapshot start = tree.Read(0, false);
    c.after(tree);
    tree.Write("proc/stat", "cpu  2 0 2 16 0 0 0 0 0 0\n");
    const Snapshot end = tree.Read(1000000, true);
    EXPECT_EQ(FormatSample(3, start, end), "sample 3 1000 ms\n" + c.power_lines + "busy all 20.0 %\n");
  }
}

TEST(PowerSamplerTreeTest, FrequencyAndBusyShareOfEachCpu) {
  Tree tree;
  // The aggregate line is used as given, not summed from the others: busy rises from 200 to 350
  // and the total from 1000 to 1300, so 150 / 300 = 50.0 %.
  tree.Write("proc/stat",
             "cpu  100 0 100 700 100 0 0 0 0 0\n"
             "cpu0 50 0 50 300 0 0 0 0 0 0\n"
             "cpu1 50 0 50 400 100 0 0 0 0 0\n"
             "cpu2 0 0 0 0 0 0 0 0 0 0\n");
  const Snapshot start = tree.Read(0, false);
  tree.Write("proc/stat",
             "cpu  200 0 150 800 150 0 0 0 0 0\n"
             "cpu0 100 0 100 350 0 0 0 0 0 0\n"   // 100 busy of 150
             "cpu1 50 0 50 500 100 0 0 0 0 0\n"   // idle only
             "cpu2 0 0 0 0 0 0 0 0 0 0\n"         // no ticks
             "cpu3 1 1 1 1 1 1 1 1 0 0\n");       // came online
  // Written after the first reading, so the frequency must come from the end snapshot. The file
  // holds kHz: 2400499 shows as 2400 MHz.
  tree.Write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400499");
  tree.Write("sys/devices/system/cpu/cpu2/cpufreq/scaling_cur_freq", "garbage");
  const Snapshot end = tree.Read(250000, true);
  // cpu1 gained 100 idle ticks, a measured 0.0 %, while cpu2 gained none and leaves nothing to
  // divide by. cpu3 has no first reading to compare with.
  EXPECT_EQ(FormatSample(1, start, end),
            "sample 1 250 ms\n"
            "power cpu - no energy counters\n"
            "busy all 50.0 %\n"
            "freq cpu0 2400 MHz\n"
            "busy cpu0 66.7 %\n"
            "freq cpu1 - no cpufreq\n"
            "busy cpu1 0.0 %\n"
            "freq cpu2 - unreadable\n"
            "busy cpu2 - no ticks\n"
            "freq cpu3 - no cpufreq\n"
            "busy cpu3 - came online during the sample\n");
  tree.Remove("proc/stat");
  // The earlier end serves as the new start: 500000 - 250000 us is 250 ms. Without /proc/stat the
  // per-cpu lines go too, even though cpu0's frequency file is still there.
  EXPECT_EQ(FormatSample(2, end, tree.Read(500000, true)),
            "sample 2 250 ms\npower cpu - no energy counters\nbusy all - no /proc/stat\n");
}

// The program itself, on a fixture tree: its loop, its help and its refusals.
TEST(PowerSamplerProgramTest, SamplesHelpAndRefusals) {
  Tree tree;
  // Nothing changes this tree while the program runs, so energy and tick deltas are 0 however long
  // the interval really takes.
  tree.Write("proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0 0 0\n");
  tree.Zone("intel-rapl:0", "package-0", "5");
  const std::string program = PRIVHELPER_POWER_PROGRAM;
  int status = -1;
  const std::string out = testing::CommandOutput(
      program + " -s cpu_power --hide-cpu-duty-cycle -n 2 -i 20 --root " + tree.root(), &status);
  EXPECT_EQ(status, 0);
  // The first sample opens the output with no newline before it, so two samples give one match
  // here.
  EXPECT_EQ(testing::CountOccurrences(out, "\nsample "), 1) << out;
  EXPECT_TRUE(out.starts_with("sample 1 ")) << out;
  EXPECT_EQ(testing::CountOccurrences(out, "power cpu 0 mW\npower package-0 0 mW\nbusy all - no ticks\n"
                                           "freq cpu0 - no cpufreq\nbusy cpu0 - no ticks\n"), 2) << out;

  EXPECT_NE(testing::CommandOutput(program + " --help", &status).find("usage: privhelper-power"), std::string::npos);
  EXPECT_EQ(status, 0);
  // stderr is dropped so that the check covers stdout alone. Status 2 stands for bad arguments and
  // 1 for a root that cannot be opened; each call overwrites status, so it is checked before the
  // next.
  EXPECT_EQ(testing::CommandOutput(program + " -i soon 2>/dev/null", &status), "");
  EXPECT_EQ(status, 2);
  EXPECT_EQ(testing::CommandOutput(program + " --root /nonexistent-root 2>/dev/null", &status), "");
  EXPECT_EQ(status, 1);
}

// A run whose reader goes away ends at once, not at the end of its interval: a client
// that drops the pipe leaves no root process behind.
TEST(PowerSamplerProgramTest, EndsMidIntervalWhenItsReaderGoes) {
  Tree tree;
  tree.Write("proc/stat", "cpu  1 0 1 8 0 0 0 0 0 0\n");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execl(PRIVHELPER_POWER_PROGRAM, "powermetrics", "-n", "0", "-i", "2147483647", "--root",
            tree.root().c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  struct Reaper {
    pid_t pid;
    bool reaped = false;
    ~Reaper() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{pid};
  // Started and waiting in its first interval: past exec, asleep.
  ASSERT_TRUE(testing::PollUntil([&] {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string first;
    std::getline(cmdline, first, '\0');
    return first == "powermetrics" && testing::ProcessState(pid) == 'S';
  }));
  ::close(out[0]);
  int status = 0;
  ASSERT_TRUE(testing::PollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10)))
      << "still running after its reader went away";
  reaper.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

}  // namespace
}  // namespace privhelper::power
