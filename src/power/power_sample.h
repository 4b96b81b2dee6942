// privhelper-power's logic apart from the kernel: its command line, the parsing of
// /proc/stat, the energy and busy arithmetic, and the text of one sample.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privhelper::power {

inline constexpr std::int64_t kDefaultIntervalMs = 1000;
// The longest sample: a larger interval gets this one. A run outlives its reader by at
// most one wait, and a client that wants longer averages adds samples up.
inline constexpr std::int64_t kMaxIntervalMs = 60000;

struct Options {
  std::int64_t count = 1;  // samples; 0 or less: until stopped
  std::int64_t interval_ms = kDefaultIntervalMs;
  std::string root = "/";  // where sys/ and proc/ are looked up
};

struct ParsedArguments {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Options options;
  std::string message;  // kError
};

// `args` without argument zero.
ParsedArguments ParseArguments(const std::vector<std::string>& args);
std::string UsageText();

// One powercap zone as read at one moment.
struct ZoneReading {
  std::string dir;   // e.g. "intel-rapl:0:1"
  std::string name;  // its "name" file, e.g. "core"; the directory name when absent
  std::optional<std::uint64_t> energy_uj;     // nothing: the counter cannot be read
  std::optional<std::uint64_t> max_range_uj;  // nothing: not readable
};

// One "cpu" line of /proc/stat: cpu -1 is the machine's total.
struct CpuTicks {
  int cpu = -1;
  std::uint64_t busy = 0;   // total minus idle and iowait
  std::uint64_t total = 0;  // user nice system idle iowait irq softirq steal
};

// The CPU lines of /proc/stat; nothing when the text has none.
std::optional<std::vector<CpuTicks>> ParseProcStat(std::string_view text);

struct Frequency {
  int cpu = 0;
  std::optional<std::uint64_t> khz;
  const char* missing = "no cpufreq";  // why khz is absent
};

struct Snapshot {
  std::int64_t monotonic_us = 0;
  bool powercap = false;  // the powercap class directory exists
  std::vector<ZoneReading> zones;
  std::optional<std::vector<CpuTicks>> ticks;  // nothing: /proc/stat unreadable
  std::vector<Frequency> frequencies;          // taken at the end of a sample
};

// Energy used between two readings of one counter, in microjoules: a counter that went
// back has wrapped once at `max_range_uj`. Nothing when it went back with no range.
std::optional<std::uint64_t> EnergyDelta(std::uint64_t start, std::uint64_t end,
                                         std::optional<std::uint64_t> max_range_uj);

// "package-0", "package-0/core": a subzone named under its parent zone; blanks, control
// characters and non-ASCII bytes become "_".
std::string ZoneDisplayName(const std::vector<ZoneReading>& zones, const ZoneReading& zone);

// The lines of sample `number` between two snapshots (docs/tools.md).
std::string FormatSample(std::int64_t number, const Snapshot& start, const Snapshot& end);

}  // namespace privhelper::power
