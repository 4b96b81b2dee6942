// privhelperctl top's model: two scans of every process become rows with a CPU share,
// sorted, and a frame of text. Pure: no I/O and no terminal, so that every number on
// the screen can be tested on made-up scans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ctl/format.h"
#include <privhelper/records.h>

namespace privhelper::ctl::top {

struct ProcessSample {
  std::uint32_t pid = 0, uid = 0;
  std::uint32_t status = 0;  // the BSD record's status code
  std::int32_t nice = 0;
  std::int32_t threads = 0;
  std::uint64_t resident_size = 0, virtual_size = 0;  // bytes
  std::uint64_t cpu_time = 0;                         // user + system, nanoseconds
  // A pid reused between two scans is told from the same process by its start.
  std::uint64_t start_sec = 0, start_usec = 0;
  std::string name;  // as the kernel has it: any bytes
};
ProcessSample ToSample(const TaskAllInfo& record);

struct Scan {
  std::uint64_t taken_ns = 0;  // a monotonic clock
  std::vector<ProcessSample> processes;
  ProcessorCounts counts;
  std::vector<std::int64_t> running;  // per logical processor: 0 unknown, 1 stopped, 2 running
};

struct Row {
  ProcessSample process;
  double cpu_share = 0;  // percent of one processor over the interval
};

// Rows for the processes of `after`, each with its share of one processor between the
// two scans. A process that is new in `after` started within the interval, so all of its
// time counts; so does one whose pid was reused (a start 50 ms or more apart, or less
// time used than the earlier process had).
std::vector<Row> Compare(const Scan& before, const Scan& after);

enum class SortKey { kCpu, kMemory, kPid, kThreads, kName };
// Largest first, except pid and name (ascending); ties in pid order. `reverse` turns
// the whole order around.
void Sort(std::vector<Row>& rows, SortKey key, bool reverse = false);

// The rows whose user name or process name holds `text` (as typed: compared with the
// names as they are shown, escaped); every row when `text` is empty.
std::vector<Row> Filter(std::vector<Row> rows, std::string_view text, const UserLookup& user_name);

// The machine's memory, from /proc/meminfo (kB there, bytes here).
struct Memory {
  std::uint64_t total = 0, available = 0, free = 0, swap_total = 0, swap_free = 0;
};
// Nothing when MemTotal or MemAvailable is missing.
std::optional<Memory> ParseMeminfo(std::string_view text);
// /proc/loadavg's three averages, "0.52, 0.58, 0.59"; nothing when they are not there.
std::optional<std::string> ParseLoadAverage(std::string_view text);
// The live view's summary lines, as top's: memory in MiB, swap, and the load average.
std::vector<std::string> SummaryLines(const std::optional<Memory>& memory, const std::optional<std::string>& load);

// What a frame shows of the machine and the live view's choices.
struct LiveColumns {
  std::uint64_t memory_total = 0;  // bytes: a %MEM column when not 0
  // NAME shows the command line where one is known (escaped).
  const std::unordered_map<std::uint32_t, std::string>* command_lines = nullptr;
};
// The key a keypress selects: c cpu, m memory, p pid, t threads, n name.
std::optional<SortKey> SortKeyFor(int key);
std::string SortKeyName(SortKey key);

// "0-3,6": the indices whose value is `state`, in runs; "-" when none.
std::string IndexRanges(const std::vector<std::int64_t>& values, std::int64_t state);

// 1:02.34 (minutes, seconds and hundredths), like top's TIME+.
std::string FormatCpuTime(std::uint64_t nanoseconds);

struct Frame {
  std::vector<std::string> header;  // summary lines
  std::string columns;              // the column titles
  std::vector<std::string> rows;    // one line per process, in order
};
// The frame of `rows` (already sorted). `delay` is the interval in seconds; user names
// and process names are escaped.
Frame Render(const Scan& after, const std::vector<Row>& rows, SortKey key, double delay,
             const UserLookup& user_name, const std::string& clock_text, const LiveColumns& live = {});

// The scroll offset (the first row shown) kept within the rows,
// `visible` rows at a time (0 when all fit).
std::size_t ClampScroll(long long offset, std::size_t rows, std::size_t visible);

}  // namespace privhelper::ctl::top
