// The processor and sysctl layer: parsers on strings, the order and the replies on
// fixture sysfs and procfs trees, and the real machine checked with lscpu and sysctl.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cpu/core_count.h"
#include "cpu/processor_state.h"
#include "cpu/processor_summary.h"
#include "io/throttle.h"
#include "fakes/child_process.h"
#include "fakes/fake_clock.h"
#include "fakes/fakes.h"
#include "platform/linux/cpu_topology.h"
#include "platform/linux/host_processors_linux.h"
#include "platform/linux/sysctl_linux.h"

namespace privhelper::linux_platform {
namespace {

namespace fs = std::filesystem;
using Cpus = std::vector<int>;

TEST(CpuListTest, ParsesWhatSysfsWrites) {
  // The result is sorted and free of duplicates whatever the text's order: "3,1" gives 1, 3 and
  // "0-1,1-2" gives 0, 1, 2. Empty text is a valid list of no CPUs, not an error. 65535 is the
  // highest number accepted.
  const std::vector<std::pair<std::string, Cpus>> good = {
      {"0-3,5\n", {0, 1, 2, 3, 5}}, {"0\n", {0}},   {"", {}},         {"\n", {}},
      {"3,1", {1, 3}},              {"0-1,1-2", {0, 1, 2}},           {"7-7", {7}},
      {"0-1,4-5\n", {0, 1, 4, 5}},  {"65535", {65535}}};
  for (const auto& [text, cpus] : good) {
    SCOPED_TRACE(text);
    const auto parsed = ParseCpuList(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, cpus);
  }
  // One fault spoils the whole text, with no partial list: an open or reversed range, an empty
  // item, a blank, a sign, a hex prefix, or a number above 65535.
  for (const std::string text : {"a", "1-", "-1", "3-1", "1,,2", "1,", ",1", "0-70000", " 1",
                                 "1 2", "+1", "1-2-3", "0x1", "65536"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseCpuList(text).has_value());
  }
}

TEST(CpuListTest, OnlineFile) {
  // Three outcomes: true, false, and no value for anything else. The newline is optional, and "10"
  // shows that the whole text counts, not its first character.
  EXPECT_EQ(ParseOnline("1\n"), true);
  EXPECT_EQ(ParseOnline("0\n"), false);
  EXPECT_EQ(ParseOnline("0"), false);
  for (const std::string text : {"", "2\n", "10", "on"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseOnline(text).has_value());
  }
}

struct OrderCase {
  const char* name;
  Cpus possible;
  // A CPU without an entry is one whose topology could not be read.
  std::map<int, Cpus> siblings;
  Cpus order;
  std::size_t cores;
  // 1 only if every core has exactly two threads; single, mixed and four-thread hosts give 0.
  std::int32_t thread_type;
  // Possible CPUs that have no sibling list. Each is also placed in the order, as a core of its
  // own.
  Cpus unknown;
};

TEST(ProcessorOrderTest, CoresByLowestCpuThreadsTogether) {
  // Each CPU's list names its whole core, so a pair appears under both of its members. Cores are
  // taken by their lowest CPU and their threads are kept together, which turns 0..7 into 0, 4, 1,
  // 5, 2, 6, 3, 7.
  const std::map<int, Cpus> pairs_k_k4 = {{0, {0, 4}}, {1, {1, 5}}, {2, {2, 6}}, {3, {3, 7}},
                                          {4, {0, 4}}, {5, {1, 5}}, {6, {2, 6}}, {7, {3, 7}}};
  const std::vector<OrderCase> cases = {
      {"pairs (k, k+4)", {0, 1, 2, 3, 4, 5, 6, 7}, pairs_k_k4, {0, 4, 1, 5, 2, 6, 3, 7}, 4, 1, {}},
      {"pairs (2k, 2k+1)", {0, 1, 2, 3}, {{0, {0, 1}}, {1, {0, 1}}, {2, {2, 3}}, {3, {2, 3}}},
       {0, 1, 2, 3}, 2, 1, {}},
      {"no SMT", {0, 1, 2}, {{0, {0}}, {1, {1}}, {2, {2}}}, {0, 1, 2}, 3, 0, {}},
      {"four threads a core", {0, 1, 2, 3}, {{0, {0, 1, 2, 3}}}, {0, 1, 2, 3}, 1, 0, {}},
      {"one CPU", {0}, {{0, {0}}}, {0}, 1, 0, {}},
      {"mixed cores are no SMT", {0, 1, 2}, {{0, {0, 1}}, {1, {0, 1}}, {2, {2}}}, {0, 1, 2}, 2, 0,
       {}},
      {"offline at start: a core of its own", {0, 1, 2, 3},
       {{0, {0, 2}}, {1, {1}}, {2, {0, 2}}}, {0, 2, 1, 3}, 3, 0, {3}},
      {"siblings outside possible ignored", {0, 1}, {{0, {0, 1, 9}}, {1, {0, 1, 9}}}, {0, 1}, 1, 1,
       {}},
      {"inconsistent lists give each CPU once", {0, 1, 2},
       {{0, {0, 1}}, {1, {1, 2}}, {2, {1, 2}}}, {0, 1, 2}, 2, 0, {}},
      {"nothing possible", {}, {}, {}, 0, 0, {}},
  };
  // In the inconsistent case CPU 0 claims 0 and 1. CPU 2 then lists 1 and 2, but 1 is taken, so 2
  // forms a core alone: two cores, and no CPU placed twice.
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const CpuTopology topology = OrderProcessors(c.possible, c.siblings);
    EXPECT_EQ(topology.order, c.order);
    EXPECT_EQ(topology.cores.size(), c.cores);
    EXPECT_EQ(topology.thread_type, c.thread_type);
    EXPECT_EQ(topology.unknown, c.unknown);
    // The boot CPU is the first of the order, or -1 when there is none.
    EXPECT_EQ(topology.boot_cpu(), c.order.empty() ? -1 : c.order.front());
  }
}

// A sysfs tree under a temporary directory: sys/devices/system/cpu/...
class FixtureSys {
 public:
  FixtureSys() {
    // mkdtemp fills in the X's in place and makes the directory 0700. The chmod after it opens the
    // tree to other users, so that file modes are not what stops a child that has given up root.
    char name[] = "/tmp/privhelper-sysXXXXXX";
    root_ = ::mkdtemp(name);
    ::chmod(root_.c_str(), 0755);
    fs::create_directories(CpuDir());
  }
  ~FixtureSys() { fs::remove_all(root_); }

  std::string sys_root() const { return root_; }
  fs::path CpuDir() const { return fs::path(root_) / "devices/system/cpu"; }
  // Creates missing parent directories and replaces the old content, so tests can also use it to
  // change a state halfway through.
  void Write(const std::string& relative, const std::string& text) {
    const fs::path path = CpuDir() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // A file that can't be opened reads as an empty string.
  std::string Read(const std::string& relative) const {
    std::ifstream in(CpuDir() / relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // CPUs 0..n-1 with the given sibling lists; cpu0 has no online file, like on x86.
  void Cpus(int count, const std::map<int, std::string>& siblings, const std::string& online) {
    // For a single CPU this writes "0-0", a range the parser accepts.
    Write("possible", "0-" + std::to_string(count - 1) + "\n");
    // This list and the cpuN/online files are separate and nothing here links them as the kernel
    // does. A test that changes one must write the other itself if it needs both.
    Write("online", online + "\n");
    for (int cpu = 0; cpu < count; ++cpu) {
      const std::string dir = "cpu" + std::to_string(cpu);
      fs::create_directories(CpuDir() / dir);
      if (cpu != 0) Write(dir + "/online", "1\n");
      const auto list = siblings.find(cpu);
      // A CPU left out of the map still gets its directory but no topology, like one that was
      // offline at start.
      if (list != siblings.end()) Write(dir + "/topology/thread_siblings_list", list->second + "\n");
    }
  }

 private:
  std::string root_;
};

std::map<int, std::string> PairsKK4() {
  std::map<int, std::string> siblings;
  for (int k = 0; k < 4; ++k) {
    // Both members of a pair get the same text; for k = 1 that is "1,5", under 1 and under 5.
    const std::string pair = std::to_string(k) + "," + std::to_string(k + 4);
    siblings[k] = pair;
    siblings[k + 4] = pair;
  }
  return siblings;
}

// CPU numbers of the list, slots as processor_info reports them, in index order.
struct ListView {
  Cpus slots;
  // Unlike slots, these two hold indices into the list, not CPU numbers: with cpu4 to cpu7 stopped
  // on a (k, k+4) host, running is 0, 2, 4, 6.
  Cpus running;
  Cpus masters;
};

ListView View(LinuxHostProcessors& host) {
  ListView view;
  const HostProcessorList list(host);
  EXPECT_EQ(list.status(), kKernSuccess);
  for (std::uint32_t i = 0; i < list.count(); ++i) {
    processor_basic_info info{};
    // Goes in as the room available and comes back as the amount filled, so it is set afresh for
    // each processor.
    std::uint32_t count = kProcessorBasicInfoCount;
    mach_port_t info_host = 0;
    if (host.processor_info(list.at(i), kProcessorBasicInfo, &info_host, &info, &count) !=
        kKernSuccess) {
      // The placeholder keeps slots[i] in step with index i after a failed read.
      view.slots.push_back(-1);
      continue;
    }
    EXPECT_EQ(count, kProcessorBasicInfoCount);
    view.slots.push_back(info.slot_num);
    if (info.running != 0) view.running.push_back(static_cast<int>(i));
    if (info.is_master != 0) view.masters.push_back(static_cast<int>(i));
  }
  return view;
}

std::int32_t ThreadType(LinuxSysctl& sysctl) {
  // Neither of the two valid answers, so a read that stores nothing shows up in the comparison.
  std::int32_t value = -1;
  std::size_t size = sizeof value;
  EXPECT_EQ(sysctl.sysctlbyname("hw.cputhreadtype", &value, &size, nullptr, 0), 0);
  return value;
}

// The four numbers are, in order: possible CPUs, cores among them, running CPUs, and cores with at
// least one running CPU.
std::array<std::int32_t, 4> Summary(LinuxHostProcessors& host) { return ProcessorSummary(host); }

TEST(LinuxHostProcessorsTest, SiblingPairsKAndKPlus4BecomeIndexPairs) {
  FixtureSys sys;
  sys.Cpus(8, PairsKK4(), "0-7");
  LinuxHostProcessors host(sys.sys_root());
  // The thread type is handed over from the topology; the root that does not exist shows that it
  // is not read from procfs.
  LinuxSysctl sysctl("/nonexistent", host.topology().thread_type);
  const ListView view = View(host);
  EXPECT_EQ(view.slots, (Cpus{0, 4, 1, 5, 2, 6, 3, 7}));
  EXPECT_EQ(view.running, (Cpus{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(view.masters, Cpus{0});
  EXPECT_EQ(ThreadType(sysctl), 1);
  EXPECT_EQ(Summary(host), (std::array<std::int32_t, 4>{8, 4, 8, 4}));

  // Second threads off: index 1 is cpu4, and isrunning reads it there.
  sys.Write("cpu4/online", "0\n");
  // Index 1 must follow cpu4's file. Index 2 is cpu1, whose file is untouched and still says 1.
  EXPECT_EQ(QueryProcessorRunning(host, 1), 0);
  EXPECT_EQ(QueryProcessorRunning(host, 2), 1);
  sys.Write("cpu4/online", "1\n");

  // Physical first, no second threads: cpus 4..7 are written 0, nothing else.
  testing::FakeClock clock;
  ASSERT_EQ(CoreCountAdjuster(host, sysctl, clock, 4, 0, 1), 0);
  // Starts at 1 because cpu0 has no online file in the fixture.
  for (int cpu = 1; cpu < 8; ++cpu) {
    SCOPED_TRACE(cpu);
    EXPECT_EQ(sys.Read("cpu" + std::to_string(cpu) + "/online"), cpu < 4 ? "1\n" : "0\n");
  }
  // The CPUs left are 0 to 3, the first thread of each core, and they sit at every second index.
  EXPECT_EQ(View(host).running, (Cpus{0, 2, 4, 6}));
  // The order did not move with the CPUs going offline.
  EXPECT_EQ(View(host).slots, (Cpus{0, 4, 1, 5, 2, 6, 3, 7}));
  // The adjuster changed only the cpuN/online files, so the list is brought up to date by hand.
  // The summary counts running CPUs from it: 0-3 is four CPUs in four cores, and 0 alone gives 1
  // and 1, while the two maxima stay 8 and 4.
  sys.Write("online", "0-3\n");
  EXPECT_EQ(Summary(host), (std::array<std::int32_t, 4>{8, 4, 4, 4}));
  sys.Write("online", "0\n");
  EXPECT_EQ(Summary(host), (std::array<std::int32_t, 4>{8, 4, 1, 1}));
  // No pause, because every write succeeded at the first try.
  EXPECT_TRUE(clock.pauses.empty());
}

TEST(LinuxHostProcessorsTest, HostShapes) {
  struct Case {
    const char* name;
    int cpus;
    std::map<int, std::string> siblings;
    std::string online;
    // Slots are CPU numbers, running holds indices. In the last case cpu5 is at index 7, so the
    // running indices are 0 to 6.
    Cpus slots, running;
    std::int32_t thread_type;
    std::array<std::int32_t, 4> summary;
  };
  const std::vector<Case> cases = {
      {"no SMT", 4, {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}}, "0-3", {0, 1, 2, 3}, {0, 1, 2, 3},
       0, {4, 4, 4, 4}},
      {"one CPU", 1, {{0, "0"}}, "0", {0}, {0}, 0, {1, 1, 1, 1}},
      // cpu5 is offline at start: no topology, and its sibling cpu1 lists itself alone.
      {"CPU offline at start", 8,
       {{0, "0,4"}, {4, "0,4"}, {1, "1"}, {2, "2,6"}, {6, "2,6"}, {3, "3,7"}, {7, "3,7"}},
       "0-4,6-7", {0, 4, 1, 2, 6, 3, 7, 5}, {0, 1, 2, 3, 4, 5, 6}, 0, {8, 5, 7, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureSys sys;
    sys.Cpus(c.cpus, c.siblings, c.online);
    // The fixture writes 1 for every CPU but cpu0, so cpu5's own file has to be made to agree with
    // the list "0-4,6-7".
    if (c.cpus == 8) sys.Write("cpu5/online", "0\n");
    LinuxHostProcessors host(sys.sys_root());
    LinuxSysctl sysctl("/nonexistent", host.topology().thread_type);
    const ListView view = View(host);
    EXPECT_EQ(view.slots, c.slots);
    EXPECT_EQ(view.running, c.running);
    EXPECT_EQ(view.masters, Cpus{0});
    EXPECT_EQ(ThreadType(sysctl), c.thread_type);
    // For the offline case the cores are {0,4}, {1}, {2,6}, {3,7} and {5}: 8 CPUs in 5 cores.
    // Without cpu5, 7 CPUs run in 4 cores. cpu1 and cpu5 count as two cores because neither list
    // joins them.
    EXPECT_EQ(Summary(host), c.summary);
  }
}

TEST(LinuxHostProcessorsTest, OnlineFileRules) {
  FixtureSys sys;
  sys.Cpus(4, {{0, "0"}, {1, "1"}, {2, "2"}, {3, "3"}}, "0-2");
  // cpu3 is possible but not present: no directory at all.
  fs::remove_all(sys.CpuDir() / "cpu3");
  // Neither 0 nor 1, so the state is unknown and must be reported as an error instead of as
  // stopped.
  sys.Write("cpu2/online", "garbage\n");
  LinuxHostProcessors host(sys.sys_root());
  using P = LinuxHostProcessors;
  // cpu0 has no online file: it runs, starting it is done, stopping it cannot be.
  EXPECT_EQ(QueryProcessorRunning(host, 0), 1);
  EXPECT_EQ(host.processor_start(P::PortOf(0)), kKernSuccess);
  EXPECT_NE(host.processor_exit(P::PortOf(0)), kKernSuccess);
  // The failed stop must not leave behind a file that was not there.
  EXPECT_FALSE(fs::exists(sys.CpuDir() / "cpu0/online"));
  // Start and stop write the online file.
  EXPECT_EQ(host.processor_exit(P::PortOf(1)), kKernSuccess);
  // The host writes the single byte "0" over the first byte of "1\n"; the old newline is still
  // there.
  EXPECT_EQ(sys.Read("cpu1/online"), "0\n");
  EXPECT_EQ(QueryProcessorRunning(host, 1), 0);
  EXPECT_EQ(host.processor_start(P::PortOf(1)), kKernSuccess);
  EXPECT_EQ(sys.Read("cpu1/online"), "1\n");
  // Unreadable state and a CPU that is not there: the read fails.
  EXPECT_EQ(QueryProcessorRunning(host, 2), -1);
  EXPECT_EQ(QueryProcessorRunning(host, 3), -1);
  // cpu3 keeps its place in the list because it is possible, but with no directory there is no
  // file to write.
  EXPECT_NE(host.processor_start(P::PortOf(3)), kKernSuccess);
  // Ports that name no processor of the list, and indices outside it.
  for (const processor_t port : {processor_t{0}, P::PortOf(4), P::PortOf(70000), ~processor_t{0}}) {
    // PortOf takes an index, so with four processors PortOf(4) is the first port past the end. The
    // zero port and the largest value must be refused as well, for reading and for starting.
    SCOPED_TRACE(port);
    processor_basic_info info{};
    std::uint32_t count = kProcessorBasicInfoCount;
    EXPECT_NE(host.processor_info(port, kProcessorBasicInfo, nullptr, &info, &count), kKernSuccess);
    EXPECT_NE(host.processor_start(port), kKernSuccess);
  }
  // One past the end and a negative index both give -1, the same answer as a failed read.
  EXPECT_EQ(QueryProcessorRunning(host, 4), -1);
  EXPECT_EQ(QueryProcessorRunning(host, -1), -1);
  // A record too small is refused.
  processor_basic_info info{};
  std::uint32_t small = 4;
  EXPECT_NE(host.processor_info(P::PortOf(1), kProcessorBasicInfo, nullptr, &info, &small),
            kKernSuccess);
}

TEST(LinuxHostProcessorsTest, NoSysfsGivesNoList) {
  LinuxHostProcessors host("/nonexistent");
  // Construction succeeds without sysfs and leaves an empty order; the failure appears when the
  // list is used.
  EXPECT_TRUE(host.topology().order.empty());
  EXPECT_EQ(QueryProcessorRunning(host, 0), -1);
  testing::FakeClock clock;
  LinuxSysctl sysctl("/nonexistent", 0);
  // With no processors to work on, the adjuster must report an error, whereas the summary just
  // gives zeros.
  EXPECT_NE(CoreCountAdjuster(host, sysctl, clock, 1, 0, 0), 0);
  EXPECT_EQ(Summary(host), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
}

// Without the super-user's rights there is no privileged port, so no list to read.
TEST(LinuxHostProcessorsTest, PrivilegedPortOnlyForRoot) {
  FixtureSys sys;
  sys.Cpus(2, {{0, "0"}, {1, "1"}}, "0-1");
  LinuxHostProcessors host(sys.sys_root());
  // Taken with root's rights first, so that the -1 in the child can only come from losing them.
  ASSERT_EQ(QueryProcessorRunning(host, 1), 1);
  // Run in a child because giving up all three user ids can't be undone in the test process. Each
  // step leaves with its own exit code, which tells where it failed.
  const auto outcome = testing::RunInChild([&] {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    mach_port_t port = 0;
    // The host was built while still root, so this shows that rights are checked at the call and
    // not at construction.
    if (host.host_get_special_port(host.mach_host_self(), kHostLocalNode, kHostPrivPort, &port) !=
        kKernNoAccess) {
      ::_exit(11);
    }
    ::_exit(QueryProcessorRunning(host, 1) == -1 ? 0 : 12);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
}

// Root without the right to override file modes, as in a confined container: the online
// files stay readable and refuse every write. Each stop is tried ten times, with a pause
// after each try, and still counts as done.
TEST(LinuxHostProcessorsTest, UnwritableOnlineFileIsRetriedAndStillCounted) {
  FixtureSys sys;
  sys.Cpus(3, {{0, "0"}, {1, "1"}, {2, "2"}}, "0-2");
  ::chmod((sys.CpuDir() / "cpu1/online").c_str(), 0444);
  ::chmod((sys.CpuDir() / "cpu2/online").c_str(), 0444);
  // Built after the modes are set to 0444: the files can be read, but opening them for writing
  // depends on CAP_DAC_OVERRIDE.
  LinuxHostProcessors host(sys.sys_root());
  const auto outcome = testing::RunInChild([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the capability interface splits the 64-bit sets over two records, so the kernel
    // fills both.
    __user_cap_data_struct caps[2] = {};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(10);
    // Only the effective bit is cleared, and the user id stays 0, so the privileged port is still
    // granted and the failure comes from the file mode alone.
    caps[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(11);
    // A direct stop reports the failure; only the adjuster below treats it as done.
    if (host.processor_exit(LinuxHostProcessors::PortOf(1)) == kKernSuccess) ::_exit(12);
    testing::FakeClock clock;
    LinuxSysctl sysctl("/nonexistent", 0);
    if (CoreCountAdjuster(host, sysctl, clock, 1, 0, 0) != 0) ::_exit(13);
    // Going from three processors to one means two stops, each tried ten times with a pause of
    // 10000 after each try: 20 equal pauses.
    if (clock.pauses != std::vector<std::uint32_t>(20, 10000u)) ::_exit(14);
    ::_exit(0);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  // The child worked on the same files, so the parent can check here that none of its attempts
  // changed them.
  EXPECT_EQ(sys.Read("cpu1/online"), "1\n");
  EXPECT_EQ(sys.Read("cpu2/online"), "1\n");
}

// A CPU the kernel will not take offline: the online file opens, and the write of "0"
// fails with EBUSY. The fault is put into a child by a seccomp filter that answers
// every one-byte write with EBUSY, as sysfs does. Each stop is a failed attempt: tried
// ten times with a pause after each, still counted as done, and the file is unchanged.
TEST(LinuxHostProcessorsTest, ProcessorThatRefusesToGoOfflineIsAFailedAttempt) {
  FixtureSys sys;
  sys.Cpus(3, {{0, "0"}, {1, "1"}, {2, "2"}}, "0-2");
  LinuxHostProcessors host(sys.sys_root());
  const std::string online = (sys.CpuDir() / "cpu1/online").string();
  const auto outcome = testing::RunInChild([&] {
    // Reads the system call number; anything but write skips three steps to ALLOW. For write it
    // loads the third argument, the byte count: 1 falls through to EBUSY, any other count skips to
    // ALLOW. Longer writes, such as messages on stderr, therefore still work.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EBUSY),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // The kernel takes a filter only from a thread that has set this flag or holds CAP_SYS_ADMIN.
    // A filter can't be removed again, which is why all this happens in a child.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(10);
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) ::_exit(11);
    // The fault is in place: the file opens, its write is refused.
    const int fd = ::open(online.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(12);
    // Checks the filter itself first, so that a filter that does nothing is not mistaken for a
    // fault in the host code.
    if (::write(fd, "0", 1) != -1 || errno != EBUSY) ::_exit(13);
    ::close(fd);
    // Must be exactly kKernFailure, unlike the unwritable file above, where any error will do.
    if (host.processor_exit(LinuxHostProcessors::PortOf(1)) != kKernFailure) ::_exit(14);
    testing::FakeClock clock;
    LinuxSysctl sysctl("/nonexistent", 0);
    if (CoreCountAdjuster(host, sysctl, clock, 1, 0, 0) != 0) ::_exit(15);
    // Two processors to stop, ten tries each, as with the unwritable files: a refused write is
    // retried just like a refused open.
    if (clock.pauses != std::vector<std::uint32_t>(20, 10000u)) ::_exit(16);
    ::_exit(0);
  });
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(sys.Read("cpu1/online"), "1\n");
  EXPECT_EQ(sys.Read("cpu2/online"), "1\n");
}

TEST(LinuxSysctlTest, NamesToPaths) {
  EXPECT_EQ(SysctlPath("debug.lowpri_throttle_enabled"), "debug/lowpri_throttle_enabled");
  EXPECT_EQ(SysctlPath("kernel.pid_max"), "kernel/pid_max");
  EXPECT_EQ(SysctlPath("single"), "single");
  // An empty result means the name is refused: empty parts, slashes and NUL bytes, so no name can
  // climb out of the sysctl tree. The length 3 is given because a plain literal would end at its
  // NUL and pass as "a".
  for (const std::string& name : std::vector<std::string>{"", ".", "a.", ".a", "a..b", "a...b", "a/b", "..", "a.../b",
                                 "kernel/../../etc/passwd", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SysctlPath(name), "");
  }
}

// A procfs tree under a temporary directory: proc/sys/...
class FixtureProc {
 public:
  FixtureProc() {
    char name[] = "/tmp/privhelper-procXXXXXX";
    root_ = ::mkdtemp(name);
    // No sys/debug is made, so a name under "debug" meets a missing file, as it does on Linux.
    fs::create_directories(fs::path(root_) / "sys/kernel");
    std::ofstream(fs::path(root_) / "sys/kernel/value") << "5\n";
    // Several numbers in one file, which a read of a single integer must refuse.
    std::ofstream(fs::path(root_) / "sys/kernel/vector") << "4\t4\t1\t7\n";
  }
  ~FixtureProc() { fs::remove_all(root_); }
  std::string Read(const std::string& relative) const {
    std::ifstream in(fs::path(root_) / "sys" / relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

TEST(LinuxSysctlTest, ReadsAndWritesWholeIntegers) {
  FixtureProc proc;
  LinuxSysctl sysctl(proc.root(), 1);
  struct Case {
    const char* name;
    std::string key;
    // In bytes. With 0 both the value and the size pointer are passed as null, which makes the
    // call a pure write.
    std::size_t room;  // 0: no read
    const std::int32_t* write;
    std::size_t write_length;
    int status, error;
    std::int32_t read;
  };
  // The cases keep pointers to these two, so they must outlive the table.
  const std::int32_t seven = 7;
  const std::int32_t minus = -2;
  // The cases share one tree and run in order: "read back" sees the 7 written just before it, and
  // "negative read back" the -2. Moving or removing a write changes what later reads expect.
  const std::vector<Case> cases = {
      {"read", "kernel.value", 4, nullptr, 0, 0, 0, 5},
      {"write", "kernel.value", 0, &seven, 4, 0, 0, 0},
      {"read back", "kernel.value", 4, nullptr, 0, 0, 0, 7},
      {"negative", "kernel.value", 0, &minus, 4, 0, 0, 0},
      {"negative read back", "kernel.value", 4, nullptr, 0, 0, 0, -2},
      {"no such value", "debug.lowpri_throttle_enabled", 0, &seven, 4, -1, ENOENT, 0},
      {"no such value read", "debug.lowpri_throttle_enabled", 4, nullptr, 0, -1, ENOENT, 0},
      {"not a name", "kernel..value", 4, nullptr, 0, -1, ENOENT, 0},
      {"several numbers", "kernel.vector", 4, nullptr, 0, -1, EINVAL, 0},
      {"small room", "kernel.value", 2, nullptr, 0, -1, ENOMEM, 0},
      {"wrong length", "kernel.value", 0, &seven, 2, -1, EINVAL, 0},
      {"a directory", "kernel", 4, nullptr, 0, -1, EISDIR, 0},
      {"thread type", "hw.cputhreadtype", 4, nullptr, 0, 0, 0, 1},
      {"thread type is read-only", "hw.cputhreadtype", 0, &seven, 4, -1, EPERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No case expects this value, so a read that reports success without storing anything is
    // caught.
    std::int32_t value = 12345;
    std::size_t size = c.room;
    // A successful call does not clear errno, and the table expects 0 for success.
    errno = 0;
    const int status = sysctl.sysctlbyname(c.key, c.room ? &value : nullptr,
                                           c.room ? &size : nullptr, c.write, c.write_length);
    // Saved at once, before the checks below can change errno.
    const int error = errno;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(error, c.error);
    if (c.status == 0 && c.room != 0) {
      EXPECT_EQ(value, c.read);
      // The size comes back as the bytes stored, four for the one integer.
      EXPECT_EQ(size, 4u);
    }
  }
  // Still the last good write: the one with the wrong length came later and left no trace.
  EXPECT_EQ(proc.Read("kernel/value"), "-2\n");
  // Writing to a missing value must not create it or its directory.
  EXPECT_FALSE(fs::exists(fs::path(proc.root()) / "sys/debug"));
}

// The real /proc/sys: Linux has no "debug.lowpri_throttle_enabled".
TEST(LinuxSysctlTest, ThrottleOnThisMachineFailsWithTheLogLine) {
  LinuxSysctl sysctl("/proc", 0);
  testing::FakeLog log;
  EXPECT_FALSE(ThrottleSwitch(sysctl, log, 1));
  // The text after the colon is the system's message for ENOENT, the error the fixture cases
  // expect for the same name.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "sysctlbyname(debug.lowpri_throttle_enabled): No such file or directory"});
  // A value Linux has, read as the sysctl program reads it.
  std::int32_t pid_max = 0;
  std::size_t size = sizeof pid_max;
  ASSERT_EQ(sysctl.sysctlbyname("kernel.pid_max", &pid_max, &size, nullptr, 0), 0) << errno;
  // Compared with what the sysctl program prints, so the test assumes that nobody changes the
  // value between the two reads.
  EXPECT_EQ(pid_max, std::stoi(testing::CommandOutput("sysctl -n kernel.pid_max")));
}

// lscpu -p: one line per CPU, "CPU,Core,Socket" (comment lines start with '#').
struct LscpuRow {
  int cpu, core, socket;
};
std::vector<LscpuRow> Lscpu(const std::string& options) {
  std::vector<LscpuRow> rows;
  std::istringstream lines(testing::CommandOutput("lscpu -p=CPU,Core,Socket " + options));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    LscpuRow row{};
    // A row in which any of the three fields is not a number is left out.
    if (std::sscanf(line.c_str(), "%d,%d,%d", &row.cpu, &row.core, &row.socket) == 3) {
      rows.push_back(row);
    }
  }
  return rows;
}

std::size_t DistinctCores(const std::vector<LscpuRow>& rows) {
  std::set<std::pair<int, int>> cores;
  // Keyed by socket and core together, so equal core numbers in two sockets count as two cores.
  for (const LscpuRow& row : rows) cores.insert({row.socket, row.core});
  return cores.size();
}

TEST(LinuxHostProcessorsTest, ThisMachineAgreesWithLscpu) {
  const std::vector<LscpuRow> online = Lscpu("--online");
  const std::vector<LscpuRow> all = Lscpu("--all");
  // Without this, a missing or failing lscpu would leave nothing to compare with.
  ASSERT_FALSE(online.empty());
  LinuxHostProcessors host("/sys");
  // The counts: nothing here moves while the test runs (only the end-to-end test
  // takes a CPU offline, and end-to-end tests run alone).
  const auto summary = Summary(host);
  EXPECT_EQ(summary[0], static_cast<std::int32_t>(all.size())) << "logical_cpu_max";
  EXPECT_EQ(summary[1], static_cast<std::int32_t>(DistinctCores(all))) << "physical_cpu_max";
  EXPECT_EQ(summary[2], static_cast<std::int32_t>(online.size())) << "logical_cpu";
  EXPECT_EQ(summary[3], static_cast<std::int32_t>(DistinctCores(online))) << "physical_cpu";

  // Every processor: its CPU, whether it runs, and its core's threads side by side.
  std::set<int> running;
  for (const LscpuRow& row : online) running.insert(row.cpu);
  const ListView view = View(host);
  // Stops here on a mismatch, since the loop pairs each index with a row of lscpu.
  ASSERT_EQ(view.slots.size(), all.size());
  std::vector<std::pair<int, int>> core_of_index;
  for (std::size_t i = 0; i < view.slots.size(); ++i) {
    SCOPED_TRACE("index " + std::to_string(i));
    const int cpu = view.slots[i];
    // Looked up by CPU number, because the list is ordered by core and need not match the order of
    // lscpu's rows.
    const auto row = std::find_if(all.begin(), all.end(), [&](const LscpuRow& r) { return r.cpu == cpu; });
    ASSERT_NE(row, all.end());
    core_of_index.push_back({row->socket, row->core});
    // Searches for the index, as running holds indices; the lscpu set in the check below holds CPU
    // numbers.
    const bool runs = std::find(view.running.begin(), view.running.end(), static_cast<int>(i)) !=
                      view.running.end();
    EXPECT_EQ(runs, running.count(cpu) != 0);
  }
  EXPECT_EQ(view.slots.front(), 0) << "index 0 is the boot CPU";
  // Threads of one core are consecutive indices: a core never reappears after another.
  std::set<std::pair<int, int>> finished;
  for (std::size_t i = 0; i < core_of_index.size(); ++i) {
    // When the core changes from one index to the next, the one just left is closed. For cores A,
    // A, B, A, index 2 closes A and index 3 then finds it closed and fails.
    if (i > 0 && core_of_index[i] != core_of_index[i - 1]) finished.insert(core_of_index[i - 1]);
    EXPECT_EQ(finished.count(core_of_index[i]), 0u) << "index " << i;
  }
  // Two threads in every core is what "hw.cputhreadtype" 1 means.
  LinuxSysctl sysctl("/proc", host.topology().thread_type);
  // Eight CPUs in four cores give 8 = 4 * 2 and so 1; eight CPUs in eight cores give 0.
  EXPECT_EQ(ThreadType(sysctl), DistinctCores(all) * 2 == all.size() ? 1 : 0);
}

}  // namespace
}  // namespace privhelper::linux_platform
