// privhelperctl top's model on made-up scans: the CPU share across two scans, the
// orders, the escaping of what processes name themselves, and the frame's text.
#include "ctl/top_model.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace privhelper::ctl::top {
namespace {

constexpr std::uint64_t kSecond = 1000000000;

// Every sample starts in the same second, so two samples of one pid differ in start only by
// start_usec. The tests use that to tell clock jitter from a reused pid.
ProcessSample Process(std::uint32_t pid, std::uint64_t cpu_time, std::uint64_t start_usec = 0) {
  ProcessSample p;
  p.pid = pid;
  p.cpu_time = cpu_time;
  p.start_sec = 1000;
  p.start_usec = start_usec;
  p.name = "p" + std::to_string(pid);
  return p;
}

// The share is the CPU time gained divided by the interval, in percent of one processor, so it can
// pass 100: one second gained in half a second is 200. When the pid now belongs to another
// process, nothing is subtracted and its whole time counts: kSecond / 5 in one second is 20, not a
// negative difference from 9 seconds.
TEST(TopCompareTest, ShareOfOneProcessorOverTheInterval) {
  struct Case {
    const char* name;
    std::vector<ProcessSample> before;
    ProcessSample after;
    std::uint64_t interval_ns;
    double share;
  };
  const std::vector<Case> cases = {
      {"quarter of a second in a second", {Process(7, 2 * kSecond)}, Process(7, 2 * kSecond + kSecond / 4), kSecond, 25},
      {"two threads busy", {Process(7, 0)}, Process(7, kSecond), kSecond / 2, 200},
      {"idle", {Process(7, 5 * kSecond)}, Process(7, 5 * kSecond), kSecond, 0},
      // The start moves by the jitter of the clocks it is computed from.
      {"start moved by 3 ms", {Process(7, kSecond, 500000)}, Process(7, kSecond + kSecond / 10, 503000), kSecond, 10},
      // New since the first scan: everything it used fell in the interval.
      {"new process", {Process(8, 9 * kSecond)}, Process(7, kSecond / 2), kSecond, 50},
      {"pid reused, later start", {Process(7, 9 * kSecond, 0)}, Process(7, kSecond / 5, 900000), kSecond, 20},
      {"pid reused, less time than before", {Process(7, 9 * kSecond)}, Process(7, kSecond / 5), kSecond, 20},
      {"no interval", {Process(7, 0)}, Process(7, kSecond), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scan before{.taken_ns = 10 * kSecond, .processes = c.before};
    // An interval of zero gives both scans the same time stamp; that row expects a share of 0
    // instead of a division by zero.
    const Scan after{.taken_ns = 10 * kSecond + c.interval_ns, .processes = {c.after}};
    const std::vector<Row> rows = Compare(before, after);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].process.pid, 7u);
    EXPECT_DOUBLE_EQ(rows[0].cpu_share, c.share);
  }
}

// Rows follow the second scan's order, here 3, 1, 4, not that of the first. Pid 2, seen only
// before, gets no row, and pid 4, seen only after, does.
TEST(TopCompareTest, OneRowPerProcessOfTheSecondScan) {
  const Scan before{.taken_ns = 0, .processes = {Process(1, 0), Process(2, 0), Process(3, 0)}};
  const Scan after{.taken_ns = kSecond, .processes = {Process(3, kSecond / 10), Process(1, 0), Process(4, 0)}};
  const std::vector<Row> rows = Compare(before, after);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].process.pid, 3u);
  EXPECT_DOUBLE_EQ(rows[0].cpu_share, 10);
  EXPECT_EQ(rows[1].process.pid, 1u);
  EXPECT_EQ(rows[2].process.pid, 4u);
}

// CPU, memory and threads sort largest first, pid and name ascending. Equal values fall back to
// the lower pid.
TEST(TopSortTest, EachKeyAndTiesInPidOrder) {
  std::vector<Row> rows;
  const auto add = [&](std::uint32_t pid, double share, std::uint64_t rss, std::int32_t threads, const char* name) {
    Row row;
    row.process.pid = pid;
    row.cpu_share = share;
    row.process.resident_size = rss;
    row.process.threads = threads;
    row.process.name = name;
    rows.push_back(row);
  };
  // Pid 40 goes in before 30 with the same share, so a stable sort without the pid rule would
  // leave them as 40, 30 and fail the first case.
  add(40, 5, 100, 1, "b");
  add(10, 50, 300, 4, "c");
  add(30, 5, 300, 2, "a");
  add(20, 0, 200, 4, "b");
  struct Case {
    SortKey key;
    std::vector<std::uint32_t> pids;
  };
  // All cases sort the same vector again, so each one starts from the order the previous key left
  // behind and must not depend on it.
  for (const Case& c : {Case{SortKey::kCpu, {10, 30, 40, 20}}, Case{SortKey::kMemory, {10, 30, 20, 40}},
                        Case{SortKey::kPid, {10, 20, 30, 40}}, Case{SortKey::kThreads, {10, 20, 30, 40}},
                        Case{SortKey::kName, {30, 20, 40, 10}}}) {
    SCOPED_TRACE(SortKeyName(c.key));
    Sort(rows, c.key);
    std::vector<std::uint32_t> pids;
    for (const Row& row : rows) pids.push_back(row.process.pid);
    EXPECT_EQ(pids, c.pids);
  }
}

TEST(TopSortTest, Keys) {
  EXPECT_EQ(SortKeyFor('c'), SortKey::kCpu);
  EXPECT_EQ(SortKeyFor('M'), SortKey::kMemory);
  EXPECT_EQ(SortKeyFor('p'), SortKey::kPid);
  EXPECT_EQ(SortKeyFor('t'), SortKey::kThreads);
  EXPECT_EQ(SortKeyFor('n'), SortKey::kName);
  // Keys arrive as int, so values outside the range of a char, such as 0x19a, have to give no key
  // too.
  for (int key : std::initializer_list<int>{'q', 'x', ' ', 0, -1, 0x19a}) EXPECT_FALSE(SortKeyFor(key).has_value()) << key;
}

// A run of four matching indices is joined as "0-3" while a pair is listed as "0,1", and no match
// gives "-". CPU time is cut, not rounded: 62.349999999 s stays "1:02.34". Minutes are not carried
// into hours, so 25 hours read 1500:00.00.
TEST(TopTextTest, RangesAndTimes) {
  EXPECT_EQ(IndexRanges({2, 2, 2, 2, 1, 1, 2}, 2), "0-3,6");
  EXPECT_EQ(IndexRanges({2, 2, 1, 2, 2}, 2), "0,1,3,4");
  EXPECT_EQ(IndexRanges({2, 2, 1, 2, 2}, 1), "2");
  EXPECT_EQ(IndexRanges({2, 2}, 1), "-");
  EXPECT_EQ(IndexRanges({}, 2), "-");
  EXPECT_EQ(FormatCpuTime(0), "0:00.00");
  EXPECT_EQ(FormatCpuTime(kSecond * 62 + kSecond / 100 * 34 + 9999999), "1:02.34");
  EXPECT_EQ(FormatCpuTime(kSecond * 3600 * 25), "1500:00.00");
}

// The header is computed from the rows and the scan: 3 + 1 + 1 threads, and the shares add up to
// 87.3 out of 100 for each of the three processors in state 2. Sizes are given in bytes and shown
// in KiB, so 10 MiB prints as 10240.
TEST(TopRenderTest, HeaderCountsAndOneLinePerProcess) {
  Scan scan;
  scan.counts = {.logical_cpu_max = 4, .physical_cpu_max = 2, .logical_cpu = 3, .physical_cpu = 2};
  scan.running = {2, 2, 1, 2};
  std::vector<Row> rows(3);
  // The name holds a terminal escape sequence. It must come out as visible text, "\e" and "\a", or
  // a process could drive the terminal through its own name.
  rows[0].process = {.pid = 42, .uid = 0, .status = 2, .nice = -5, .threads = 3, .resident_size = 2048 * 1024,
                     .virtual_size = 10 * 1024 * 1024, .cpu_time = 61 * kSecond, .name = "busy\x1b]0;owned\x07"};
  rows[0].cpu_share = 87.34;
  rows[1].process = {.pid = 7, .uid = 1000, .status = 3, .threads = 1, .name = "idle"};
  rows[2].process = {.pid = 9, .uid = 1000, .status = 5, .threads = 1, .name = "dead"};
  const UserLookup users = [](std::uint32_t uid) {
    return uid == 0 ? std::string("root") : std::string("a-long-user\x1bname");
  };
  const Frame frame = Render(scan, rows, SortKey::kMemory, 1.5, users, "12:34:56");
  ASSERT_EQ(frame.header.size(), 4u);
  EXPECT_EQ(frame.header[0], "privhelperctl top - 12:34:56, every 1.5 s, sorted by memory");
  EXPECT_EQ(frame.header[1], "Tasks: 3 total, 1 running, 1 sleeping, 0 stopped, 1 zombie; 5 threads");
  EXPECT_EQ(frame.header[2], "Processors: 3 logical of 4, 2 physical of 2; running 0,1,3, stopped 2");
  EXPECT_EQ(frame.header[3], "CPU: 87.3% of 300% (3 processors running)");
  // The user column is as wide as its widest (escaped) name.
  const std::string user = "a-long-user\\ename";
  // The escaped user name has 17 characters, since the one escape byte is shown as two. "USER" and
  // "root" are padded to that width, which a width taken from the raw name would miss by one.
  EXPECT_EQ(frame.columns, "    PID " + std::string("USER").append(user.size() - 4, ' ') +
                               " S  NI  THR   RES(KiB)   VIRT(KiB)   %CPU       TIME NAME");
  ASSERT_EQ(frame.rows.size(), 3u);
  EXPECT_EQ(frame.rows[0], "     42 " + std::string("root").append(user.size() - 4, ' ') +
                               " R  -5    3       2048       10240   87.3    1:01.00 busy\\e]0;owned\\a");
  EXPECT_EQ(frame.rows[1], "      7 " + user + " S   0    1          0           0    0.0    0:00.00 idle");
  EXPECT_EQ(frame.rows[2].rfind("      9 " + user + " Z ", 0), 0u) << frame.rows[2];
}

// State 0 is neither running nor stopped: such processors get a list of their own, and the empty
// stopped list still prints as "-". With no rows the task counts are all zero and the header is
// still complete.
TEST(TopRenderTest, UnknownProcessorStatesAreSaid) {
  Scan scan;
  scan.counts = {.logical_cpu_max = 3, .physical_cpu_max = 3, .logical_cpu = 1, .physical_cpu = 1};
  scan.running = {2, 0, 0};
  const Frame frame = Render(scan, {}, SortKey::kCpu, 1, [](std::uint32_t) { return std::string(); }, "t");
  EXPECT_EQ(frame.header[2], "Processors: 1 logical of 3, 1 physical of 3; running 0, stopped -, unknown 1,2");
  EXPECT_EQ(frame.header[1], "Tasks: 0 total, 0 running, 0 sleeping, 0 stopped, 0 zombie; 0 threads");
  EXPECT_TRUE(frame.rows.empty());
}

// The live view's additions; the batch frame above keeps its text without them.
TEST(TopRenderTest, LiveColumnsAddMemoryShareAndCommandLines) {
  Scan scan;
  std::vector<Row> rows(2);
  rows[0].process = {.pid = 42, .status = 3, .threads = 1, .resident_size = 512 * 1024 * 1024, .name = "big"};
  rows[1].process = {.pid = 7, .status = 3, .threads = 1, .resident_size = 0, .name = "kworker"};
  const std::unordered_map<std::uint32_t, std::string> lines = {{42, "big --flag x\\e"}, {7, ""}};
  LiveColumns live;
  live.memory_total = 2048ull * 1024 * 1024;
  live.command_lines = &lines;
  const UserLookup users = [](std::uint32_t) { return std::string("root"); };
  const Frame frame = Render(scan, rows, SortKey::kCpu, 1, users, "t", live);
  EXPECT_EQ(frame.columns, "    PID USER     S  NI  THR   RES(KiB)   VIRT(KiB)   %CPU  %MEM       TIME COMMAND");
  EXPECT_EQ(frame.rows[0], "     42 root     S   0    1     524288           0    0.0  25.0    0:00.00 big --flag x\\e");
  // No command line (a kernel thread): its name.
  EXPECT_EQ(frame.rows[1], "      7 root     S   0    1          0           0    0.0   0.0    0:00.00 kworker");
}

TEST(TopViewTest, FilterByUserOrNameAndReverseOrder) {
  std::vector<Row> rows(3);
  rows[0].process = {.pid = 1, .uid = 0, .name = "init"};
  rows[1].process = {.pid = 2, .uid = 1000, .name = "editor"};
  rows[2].process = {.pid = 3, .uid = 0, .name = "ed\x1b"};
  const UserLookup users = [](std::uint32_t uid) { return uid == 0 ? std::string("root") : std::string("alice"); };
  const auto pids = [](const std::vector<Row>& shown) {
    std::vector<std::uint32_t> out;
    for (const Row& row : shown) out.push_back(row.process.pid);
    return out;
  };
  struct Case {
    const char* text;
    std::vector<std::uint32_t> expected;
  };
  for (const Case& c : {Case{"", {1, 2, 3}}, Case{"ed", {2, 3}}, Case{"alice", {2}}, Case{"roo", {1, 3}},
                        Case{"ed\\e", {3}}, Case{"nobody", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pids(Filter(rows, c.text, users)), c.expected);
  }
  std::vector<Row> sorted = rows;
  Sort(sorted, SortKey::kPid, true);
  EXPECT_EQ(pids(sorted), (std::vector<std::uint32_t>{3, 2, 1}));
}

TEST(TopViewTest, MemoryAndLoadSummary) {
  const std::string meminfo =
      "MemTotal:        2048000 kB\nMemFree:          512000 kB\nMemAvailable:    1024000 kB\n"
      "SwapTotal:       1024000 kB\nSwapFree:        1024000 kB\n";
  const std::optional<Memory> memory = ParseMeminfo(meminfo);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total, 2048000ull * 1024);
  EXPECT_FALSE(ParseMeminfo("MemTotal: 10 kB\n"));
  EXPECT_FALSE(ParseMeminfo(""));
  EXPECT_EQ(ParseLoadAverage("0.52 0.58 0.59 1/234 5678\n"), "0.52, 0.58, 0.59");
  EXPECT_FALSE(ParseLoadAverage("0.52 x"));
  EXPECT_EQ(SummaryLines(memory, std::string("0.52, 0.58, 0.59")),
            (std::vector<std::string>{"MiB Mem: 2000.0 total, 500.0 free, 1000.0 used, 1000.0 available",
                                      "MiB Swap: 1000.0 total, 1000.0 free, 0.0 used",
                                      "Load average: 0.52, 0.58, 0.59"}));
  EXPECT_TRUE(SummaryLines(std::nullopt, std::nullopt).empty());
}

TEST(TopViewTest, ScrollStaysWithinTheRows) {
  struct Case {
    long long offset;
    std::size_t rows, visible, expected;
  };
  for (const Case& c : {Case{0, 100, 20, 0}, Case{-5, 100, 20, 0}, Case{50, 100, 20, 50}, Case{95, 100, 20, 80},
                        Case{1000, 100, 20, 80}, Case{3, 10, 20, 0}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(ClampScroll(c.offset, c.rows, c.visible), c.expected);
  }
}

}  // namespace
}  // namespace privhelper::ctl::top
