#include "ctl/top_model.h"

#include "base/text_escape.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <tuple>
#include <unordered_map>

namespace privhelper::ctl::top {
namespace {

// Exclusive on both sides: starts 49999 apart still match, 50000 apart do not.
constexpr std::int64_t kStartTolerance = 50000;  // microseconds

std::string Printf(const char* format, auto... args) {
  char buffer[1024];
  const int n = std::snprintf(buffer, sizeof(buffer), format, args...);
  // snprintf returns the length the full text needs, not what it wrote, so the count is capped at
  // 1023 and longer text is cut.
  return std::string(buffer, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buffer) - 1));
}

// Codes outside 2 to 5 show as a question mark. Render uses the same numbers as indexes for its
// totals.
char StatusLetter(std::uint32_t status) {
  switch (status) {
    case 2: return 'R';
    case 3: return 'S';
    case 4: return 'T';
    case 5: return 'Z';
    default: return '?';
  }
}

// The start is computed from two clocks read at each scan, so the same process's start
// moves by a little between scans; a process that took over the pid started later.
bool SameStart(const ProcessSample& a, const ProcessSample& b) {
  const auto micros = [](const ProcessSample& p) {
    // Seconds and microseconds are joined before comparing: 10.990000 and 11.005000 differ in the
    // second but are only 15000 apart. Signed, as the difference can go either way.
    return static_cast<std::int64_t>(p.start_sec) * 1000000 + static_cast<std::int64_t>(p.start_usec);
  };
  const std::int64_t apart = micros(a) - micros(b);
  return apart < kStartTolerance && apart > -kStartTolerance;
}

}  // namespace

ProcessSample ToSample(const TaskAllInfo& record) {
  ProcessSample s;
  s.pid = record.pidinfo.pid;
  s.uid = record.pidinfo.uid;
  s.status = record.pidinfo.status;
  s.nice = record.pidinfo.nice;
  s.threads = record.taskinfo.threadnum;
  s.resident_size = record.taskinfo.resident_size;
  s.virtual_size = record.taskinfo.virtual_size;
  s.cpu_time = record.taskinfo.total_user + record.taskinfo.total_system;
  s.start_sec = record.pidinfo.start_sec;
  s.start_usec = record.pidinfo.start_usec;
  // The longer name is preferred; comm stands in when it is empty.
  s.name = record.pidinfo.name.value.empty() ? record.pidinfo.comm.value : record.pidinfo.name.value;
  return s;
}

// Gives one row per process in `after`; those only in `before` drop out. CPU time going from 2 s
// to 3 s over a 2 s interval is a share of 50, and a process keeping two processors busy reaches
// 200.
std::vector<Row> Compare(const Scan& before, const Scan& after) {
  // Points into `before`, which must stay unchanged while the map is in use.
  std::unordered_map<std::uint32_t, const ProcessSample*> earlier;
  for (const ProcessSample& p : before.processes) earlier.emplace(p.pid, &p);
  // The times are unsigned, so the order is tested before subtracting; 0 marks an interval that
  // gives no shares.
  const double interval =
      after.taken_ns > before.taken_ns ? static_cast<double>(after.taken_ns - before.taken_ns) : 0.0;
  std::vector<Row> rows;
  rows.reserve(after.processes.size());
  for (const ProcessSample& p : after.processes) {
    std::uint64_t used = p.cpu_time;
    const auto it = earlier.find(p.pid);
    // A process without a matching earlier sample is charged its whole CPU time: 0.3 s over a 2 s
    // interval shows as 15. The last test keeps the unsigned subtraction from wrapping when the
    // time went down.
    if (it != earlier.end() && SameStart(*it->second, p) && p.cpu_time >= it->second->cpu_time) {
      used = p.cpu_time - it->second->cpu_time;
    }
    rows.push_back({p, interval > 0 ? 100.0 * static_cast<double>(used) / interval : 0.0});
  }
  return rows;
}

void Sort(std::vector<Row>& rows, SortKey key, bool reverse) {
  const auto by = [key](const Row& a, const Row& b) {
    const ProcessSample& x = a.process;
    const ProcessSample& y = b.process;
    switch (key) {
      case SortKey::kCpu:
        if (a.cpu_share != b.cpu_share) return a.cpu_share > b.cpu_share;
        break;
      case SortKey::kMemory:
        if (x.resident_size != y.resident_size) return x.resident_size > y.resident_size;
        break;
      case SortKey::kThreads:
        if (x.threads != y.threads) return x.threads > y.threads;
        break;
      case SortKey::kName:
        if (x.name != y.name) return x.name < y.name;
        break;
      case SortKey::kPid:
        break;
    }
    return x.pid < y.pid;
  };
  std::sort(rows.begin(), rows.end(), by);
  if (reverse) std::reverse(rows.begin(), rows.end());
}

std::vector<Row> Filter(std::vector<Row> rows, std::string_view text, const UserLookup& user_name) {
  if (text.empty()) return rows;
  std::erase_if(rows, [&](const Row& row) {
    return EscapeText(user_name(row.process.uid)).find(text) == std::string::npos &&
           EscapeText(row.process.name).find(text) == std::string::npos;
  });
  return rows;
}

namespace {

// The number of a "Key:   123 kB" line of /proc/meminfo, in bytes.
std::optional<std::uint64_t> MeminfoValue(std::string_view text, std::string_view key) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') continue;
    std::uint64_t value = 0;
    bool digits = false;
    for (const char c : line.substr(key.size() + 1)) {
      if (c >= '0' && c <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        digits = true;
      } else if (digits) {
        break;
      }
    }
    if (!digits) return std::nullopt;
    return value * 1024;
  }
  return std::nullopt;
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

std::optional<Memory> ParseMeminfo(std::string_view text) {
  const auto total = MeminfoValue(text, "MemTotal");
  const auto available = MeminfoValue(text, "MemAvailable");
  if (!total || !available) return std::nullopt;
  Memory memory{*total, *available, MeminfoValue(text, "MemFree").value_or(0),
                MeminfoValue(text, "SwapTotal").value_or(0), MeminfoValue(text, "SwapFree").value_or(0)};
  return memory;
}

std::optional<std::string> ParseLoadAverage(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    while (at < text.size() && text[at] == ' ') ++at;
    const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
    const std::string_view field = text.substr(at, end - at);
    if (field.empty() || field.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    out += (i > 0 ? ", " : "") + std::string(field);
    at = end;
  }
  return out;
}

std::vector<std::string> SummaryLines(const std::optional<Memory>& memory, const std::optional<std::string>& load) {
  std::vector<std::string> lines;
  if (memory) {
    lines.push_back(Printf("MiB Mem: %.1f total, %.1f free, %.1f used, %.1f available", MiB(memory->total),
                           MiB(memory->free), MiB(memory->total - std::min(memory->total, memory->available)),
                           MiB(memory->available)));
    lines.push_back(Printf("MiB Swap: %.1f total, %.1f free, %.1f used", MiB(memory->swap_total),
                           MiB(memory->swap_free), MiB(memory->swap_total - std::min(memory->swap_total, memory->swap_free))));
  }
  if (load) lines.push_back("Load average: " + *load);
  return lines;
}

std::size_t ClampScroll(long long offset, std::size_t rows, std::size_t visible) {
  const long long last = rows > visible ? static_cast<long long>(rows - visible) : 0;
  return static_cast<std::size_t>(std::clamp(offset, 0LL, last));
}

// Takes an int because curses key codes and ERR do not fit a char; those yield nothing here.
std::optional<SortKey> SortKeyFor(int key) {
  switch (key) {
    case 'c': case 'C': return SortKey::kCpu;
    case 'm': case 'M': return SortKey::kMemory;
    case 'p': case 'P': return SortKey::kPid;
    case 't': case 'T': return SortKey::kThreads;
    case 'n': case 'N': return SortKey::kName;
    default: return std::nullopt;
  }
}

std::string SortKeyName(SortKey key) {
  switch (key) {
    case SortKey::kCpu: return "CPU";
    case SortKey::kMemory: return "memory";
    case SortKey::kPid: return "pid";
    case SortKey::kThreads: return "threads";
    case SortKey::kName: return "name";
  }
  return "?";
}

// Lists the positions holding `state`, with runs shortened: for state 2, the values 2,2,2,1,2,2
// give "0-2,4,5". A run of two is joined by a comma, and no match at all gives "-".
std::string IndexRanges(const std::vector<std::int64_t>& values, std::int64_t state) {
  std::string out;
  for (std::size_t i = 0; i < values.size();) {
    if (values[i] != state) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end + 1 < values.size() && values[end + 1] == state) ++end;
    if (!out.empty()) out += ',';
    out += std::to_string(i);
    if (end > i) out += (end == i + 1 ? "," : "-") + std::to_string(end);
    // Resumes after the run, so each position is looked at for one run only.
    i = end + 1;
  }
  return out.empty() ? "-" : out;
}

std::string FormatCpuTime(std::uint64_t nanoseconds) {
  // Cut to hundredths, not rounded. 75430000000 ns is 7543 hundredths: 7543 / 6000 is 1 minute, 75
  // % 60 is 15 seconds and 43 remain, giving 1:15.43. Minutes do not roll over into hours, so two
  // hours read 120:00.00.
  const std::uint64_t hundredths = nanoseconds / 10000000u;
  return Printf("%llu:%02llu.%02llu", static_cast<unsigned long long>(hundredths / 6000),
                static_cast<unsigned long long>(hundredths / 100 % 60),
                static_cast<unsigned long long>(hundredths % 100));
}

Frame Render(const Scan& after, const std::vector<Row>& rows, SortKey key, double delay,
             const UserLookup& user_name, const std::string& clock_text, const LiveColumns& live) {
  Frame frame;
  std::size_t by_status[6] = {};
  long long threads = 0;
  double total_share = 0;
  for (const Row& row : rows) {
    ++by_status[row.process.status < 6 ? row.process.status : 0];
    threads += row.process.threads;
    total_share += row.cpu_share;
  }
  frame.header.push_back(Printf("privhelperctl top - %s, every %.1f s, sorted by ", clock_text.c_str(), delay) +
                         SortKeyName(key));
  frame.header.push_back(Printf("Tasks: %zu total, %zu running, %zu sleeping, %zu stopped, %zu zombie; %lld threads",
                                rows.size(), by_status[2], by_status[3], by_status[4], by_status[5], threads));
  const auto running = static_cast<long long>(std::count(after.running.begin(), after.running.end(), 2));
  std::string processors =
      Printf("Processors: %lld logical of %lld, %lld physical of %lld; running ",
             static_cast<long long>(after.counts.logical_cpu), static_cast<long long>(after.counts.logical_cpu_max),
             static_cast<long long>(after.counts.physical_cpu), static_cast<long long>(after.counts.physical_cpu_max)) +
      IndexRanges(after.running, 2) + ", stopped " + IndexRanges(after.running, 1);
  if (std::count(after.running.begin(), after.running.end(), 0) > 0) {
    processors += ", unknown " + IndexRanges(after.running, 0);
  }
  frame.header.push_back(processors);
  frame.header.push_back(Printf("CPU: %.1f%% of %lld%% (%lld processors running)", total_share, running * 100, running));

  std::vector<std::string> users;
  users.reserve(rows.size());
  std::size_t user_width = 8;
  for (const Row& row : rows) {
    users.push_back(EscapeText(user_name(row.process.uid)));
    user_width = std::max(user_width, users.back().size());
  }
  const int width = static_cast<int>(user_width);
  const bool memory_share = live.memory_total != 0;
  frame.columns = Printf("%7s %-*s %s %3s %4s %10s %11s %6s ", "PID", width, "USER", "S", "NI", "THR",
                         "RES(KiB)", "VIRT(KiB)", "%CPU") +
                  (memory_share ? Printf("%5s ", "%MEM") : std::string()) +
                  Printf("%10s %s", "TIME", live.command_lines != nullptr ? "COMMAND" : "NAME");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProcessSample& p = rows[i].process;
    std::string name = EscapeText(p.name);
    if (live.command_lines != nullptr) {
      const auto line = live.command_lines->find(p.pid);
      if (line != live.command_lines->end() && !line->second.empty()) name = line->second;
    }
    frame.rows.push_back(
        Printf("%7u %-*s %c %3d %4d %10llu %11llu %6.1f ", p.pid, width, users[i].c_str(), StatusLetter(p.status),
               p.nice, p.threads, static_cast<unsigned long long>(p.resident_size / 1024),
               static_cast<unsigned long long>(p.virtual_size / 1024), rows[i].cpu_share) +
        (memory_share ? Printf("%5.1f ", 100.0 * static_cast<double>(p.resident_size) /
                                             static_cast<double>(live.memory_total))
                      : std::string()) +
        Printf("%10s ", FormatCpuTime(p.cpu_time).c_str()) + name);
  }
  return frame;
}

}  // namespace privhelper::ctl::top
