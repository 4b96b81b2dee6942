/*
 * Parses the sampler's arguments and the CPU counters of /proc/stat, and formats the difference
 * between two snapshots as one sample. FormatSample drives the rest: it matches zones and CPUs of
 * the two snapshots, derives power and busy shares from counter differences, and prints
 * frequencies as they stood at the end. A value that cannot be worked out becomes a "-" with its
 * reason, so a gap does not look like a zero. Nothing here reads a file or a clock.
 */
#include "power/power_sample.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "base/parse.h"

namespace privhelper::power {
namespace {


// A run of spaces counts as one separator, which the "cpu" line of /proc/stat needs, as it has two
// after its name. The words are views into `line` and live only as long as its text.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find(' ', start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

std::string Fixed1(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// The zone directory's parent: "intel-rapl:0:1" -> "intel-rapl:0"; "" for a top zone.
std::string ParentDir(const std::string& dir) {
  const std::size_t first = dir.find(':');
  const std::size_t last = dir.rfind(':');
  if (first == std::string::npos || first == last) return "";
  return dir.substr(0, last);
}

// Matches by directory, not by name, because two zones may carry the same name. The pointer leads
// into `zones`.
const ZoneReading* FindZone(const std::vector<ZoneReading>& zones, const std::string& dir) {
  for (const ZoneReading& zone : zones) {
    if (zone.dir == dir) return &zone;
  }
  return nullptr;
}

// Either `mw` is set or `missing` says why not.
struct ZonePower {
  std::optional<std::uint64_t> mw;
  const char* missing = nullptr;
};

// `start` is null when the zone is only in the later snapshot. The time check has to come before
// the cast and the division below, which a negative or zero interval would spoil.
ZonePower PowerOf(const ZoneReading* start, const ZoneReading& end, std::int64_t elapsed_us) {
  if (start == nullptr) return {std::nullopt, "appeared during the sample"};
  if (!start->energy_uj || !end.energy_uj) return {std::nullopt, "unreadable counter"};
  const std::optional<std::uint64_t> delta =
      EnergyDelta(*start->energy_uj, *end.energy_uj, end.max_range_uj);
  if (!delta) return {std::nullopt, "counter wrapped, no max_energy_range_uj"};
  if (elapsed_us <= 0) return {std::nullopt, "no time passed"};
  // Microjoules per millisecond are milliwatts.
  const auto us = static_cast<std::uint64_t>(elapsed_us);
  // Adding half the divisor rounds to the nearest milliwatt: 15000000 microjoules over 1000000
  // microseconds give 15000 mW.
  return {(*delta * 1000 + us / 2) / us, nullptr};
}

}  // namespace

std::string UsageText() {
  return "usage: privhelper-power [-s cpu_power] [--hide-cpu-duty-cycle] [-n COUNT] [-i INTERVAL_MS]\n"
         "                        [--root DIR]\n"
         "Prints COUNT samples (default 1; 0 or less: until stopped), each after INTERVAL_MS\n"
         "milliseconds (default 1000, also for 0 or less; at most 60000): CPU power from the\n"
         "powercap energy counters, and each CPU's frequency and busy share. --root reads\n"
         "DIR/sys and DIR/proc. It ends as soon as the reader of its output goes away.\n";
}

ParsedArguments ParseArguments(const std::vector<std::string>& args) {
  ParsedArguments parsed;
  auto fail = [&](const std::string& message) {
    parsed.kind = ParsedArguments::kError;
    parsed.message = message;
    return parsed;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.kind = ParsedArguments::kHelp;
      return parsed;
    }
    if (arg == "--hide-cpu-duty-cycle") continue;  // no duty-cycle lines to hide
    // Unknown options are refused before a value is looked for, so the message names the real
    // mistake even for the last argument.
    if (arg != "-s" && arg != "-n" && arg != "-i" && arg != "--root") return fail("unknown option " + arg);
    if (i + 1 >= args.size()) return fail(arg + " needs a value");
    const std::string& value = args[++i];
    if (arg == "-s") {
      if (value != "cpu_power") return fail("-s: the only sampler is cpu_power, not " + value);
    } else if (arg == "--root") {
      if (value.empty()) return fail("--root needs a directory");
      parsed.options.root = value;
    } else {
      const std::optional<std::int64_t> number = ParseInteger<std::int64_t>(value);
      if (!number) return fail(arg + ": not a number: " + value);
      if (arg == "-n") {
        parsed.options.count = *number;
      } else {
        // Zero and negative numbers mean the default and not the shortest interval; larger ones
        // are capped at kMaxIntervalMs.
        parsed.options.interval_ms =
            *number <= 0 ? kDefaultIntervalMs : (*number > kMaxIntervalMs ? kMaxIntervalMs : *number);
      }
    }
  }
  return parsed;
}

std::optional<std::vector<CpuTicks>> ParseProcStat(std::string_view text) {
  std::vector<CpuTicks> cpus;
  ForEachLine(text, [&cpus](std::string_view line) {
    if (!line.starts_with("cpu")) return;
    const std::vector<std::string_view> words = Words(line);
    // The name and the first four counters, up to idle, must be there. Later ones may be absent
    // and then stay 0. A malformed line is dropped without spoiling the others.
    if (words.size() < 5) return;
    CpuTicks ticks;
    if (words[0] != "cpu") {
      const std::optional<int> cpu = ParseInteger<int>(words[0].substr(3));
      if (!cpu) return;
      ticks.cpu = *cpu;
    }
    // user nice system idle iowait irq softirq steal; guest time is inside user and nice.
    std::uint64_t values[8] = {};
    for (std::size_t i = 0; i < 8 && i + 1 < words.size(); ++i) {
      const std::optional<std::uint64_t> value = ParseInteger<std::uint64_t>(words[i + 1]);
      if (!value) return;
      values[i] = *value;
    }
    for (const std::uint64_t value : values) ticks.total += value;
    // Idle and iowait are the time not busy. For "cpu 100 0 50 800 50" the total is 1000 and busy
    // is 150.
    ticks.busy = ticks.total - values[3] - values[4];
    cpus.push_back(ticks);
  });
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

std::optional<std::uint64_t> EnergyDelta(std::uint64_t start, std::uint64_t end,
                                         std::optional<std::uint64_t> max_range_uj) {
  if (end >= start) return end - start;
  // A smaller end value is taken as one wrap at the given maximum: from 900 to 100 with a maximum
  // of 1000 makes 200. A maximum below `start` cannot be right and would make the subtraction
  // underflow.
  if (!max_range_uj || *max_range_uj < start) return std::nullopt;
  return *max_range_uj - start + end;
}

std::string ZoneDisplayName(const std::vector<ZoneReading>& zones, const ZoneReading& zone) {
  std::string name = zone.name;
  std::string parent = ParentDir(zone.dir);
  while (!parent.empty()) {
    const ZoneReading* up = FindZone(zones, parent);
    // A zone "dram" in intel-rapl:0:1 below "package-0" becomes "package-0/dram". If the parent
    // was not read, its directory name stands in. The loop ends because each step drops one colon
    // part.
    name = (up != nullptr ? up->name : parent) + "/" + name;
    parent = ParentDir(parent);
  }
  // One word of printable text, whatever a driver put into its name file.
  for (char& c : name) {
    // Spaces go too, since they separate the fields of a line. Bytes outside ASCII are caught
    // whether char is signed or not.
    if (c <= ' ' || c > '~') c = '_';
  }
  return name;
}

std::string FormatSample(std::int64_t number, const Snapshot& start, const Snapshot& end) {
  const std::int64_t elapsed_us = end.monotonic_us - start.monotonic_us;
  std::string out = "sample " + std::to_string(number) + " " + std::to_string((elapsed_us + 500) / 1000) + " ms\n";

  // CPU power: the packages, each counted once (one package may show under two
  // control types with the same name).
  std::vector<std::string> zone_lines;
  std::set<std::string> packages_seen;
  std::uint64_t cpu_mw = 0;
  const char* cpu_missing = nullptr;
  for (const ZoneReading& zone : end.zones) {
    const std::string name = ZoneDisplayName(end.zones, zone);
    const ZonePower power = PowerOf(FindZone(start.zones, zone.dir), zone, elapsed_us);
    // Held back because the CPU total, known only after the loop, is printed first.
    zone_lines.push_back("power " + name + " " +
                         (power.mw ? std::to_string(*power.mw) + " mW" : std::string("- ") + power.missing) + "\n");
    // The insert comes last in the condition, so only top-level package zones enter the set. A
    // second zone of the same name still gets its own line but does not add to the total.
    if (ParentDir(zone.dir).empty() && zone.name.starts_with("package") && packages_seen.insert(zone.name).second) {
      if (power.mw) {
        cpu_mw += *power.mw;
      } else {
        // One package without a value makes the whole total missing, as a sum over the others
        // would pass for the full power.
        cpu_missing = power.missing;
      }
    }
  }
  for (const ZoneReading& zone : start.zones) {
    if (FindZone(end.zones, zone.dir) == nullptr) {
      zone_lines.push_back("power " + ZoneDisplayName(start.zones, zone) + " - vanished during the sample\n");
      if (ParentDir(zone.dir).empty() && zone.name.starts_with("package")) cpu_missing = "vanished during the sample";
    }
  }
  // The order of these cases matters: when every package vanished, packages_seen is empty but
  // cpu_missing is set, and the output gives that reason instead of "no package counters".
  if (end.zones.empty() && start.zones.empty()) {
    out += "power cpu - no energy counters\n";
  } else if (packages_seen.empty() && cpu_missing == nullptr) {
    out += "power cpu - no package counters\n";
  } else if (cpu_missing != nullptr) {
    out += std::string("power cpu - ") + cpu_missing + "\n";
  } else {
    out += "power cpu " + std::to_string(cpu_mw) + " mW\n";
  }
  for (const std::string& line : zone_lines) out += line;

  // Busy shares over the interval, then each CPU's frequency at its end.
  if (!end.ticks) {
    out += "busy all - no /proc/stat\n";
    return out;
  }
  std::map<int, const CpuTicks*> before;
  if (start.ticks) {
    for (const CpuTicks& ticks : *start.ticks) before[ticks.cpu] = &ticks;
  }
  // The later snapshot decides which CPUs are listed. One that went offline in between gets no
  // line, unlike a vanished zone.
  for (const CpuTicks& ticks : *end.ticks) {
    const std::string name = ticks.cpu < 0 ? "all" : "cpu" + std::to_string(ticks.cpu);
    if (ticks.cpu >= 0) {
      const auto freq = std::find_if(end.frequencies.begin(), end.frequencies.end(),
                                     [&](const Frequency& f) { return f.cpu == ticks.cpu; });
      if (freq != end.frequencies.end() && freq->khz) {
        // Rounded to the nearest MHz: 2399500 kHz gives 2400.
        out += "freq " + name + " " + std::to_string((*freq->khz + 500) / 1000) + " MHz\n";
      } else {
        out += "freq " + name + " - " + (freq != end.frequencies.end() ? freq->missing : "no cpufreq") + "\n";
      }
    }
    const auto it = before.find(ticks.cpu);
    if (it == before.end()) {
      out += "busy " + name + " - came online during the sample\n";
      continue;
    }
    // Counters that go back (iowait may) are held at the share's bounds.
    const auto total = static_cast<double>(ticks.total) - static_cast<double>(it->second->total);
    // Converted before subtracting, so a counter that went back gives a negative number and not a
    // huge unsigned one.
    const auto busy = static_cast<double>(ticks.busy) - static_cast<double>(it->second->busy);
    // Keeps the division below from a zero divisor and gives clamp a valid upper bound.
    if (total <= 0) {
      out += "busy " + name + " - no ticks\n";
      continue;
    }
    // 150 busy ticks out of 1000 print as 15.0; a busy difference of -3 prints as 0.0.
    out += "busy " + name + " " + Fixed1(100.0 * std::clamp(busy, 0.0, total) / total) + " %\n";
  }
  return out;
}

}  // namespace privhelper::power
