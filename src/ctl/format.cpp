#include "ctl/format.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <utility>
#include <type_traits>

#include "base/parse.h"
#include "base/text_escape.h"

namespace privhelper::ctl {
namespace {


// The result is cut at 127 characters, so this suits numbers and short fixed text, not names or
// paths. The arguments reach snprintf unchecked: their types must match the format exactly, hence
// the casts to unsigned long long at the callers.
std::string Printf(const char* format, auto... args) {
  char buffer[128];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

std::string Hex(std::uint64_t value) { return Printf("0x%llx", static_cast<unsigned long long>(value)); }

struct SignalEntry {
  const char* name;
  int number;
};

// Names are upper case without SIG, as ParseSignal compares them. The numbers come from the system
// headers because some differ between architectures. Aliases are not listed, so "IO" is accepted
// but "POLL" is not.
constexpr SignalEntry kSignals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},       {"QUIT", SIGQUIT},   {"ILL", SIGILL},
    {"TRAP", SIGTRAP}, {"ABRT", SIGABRT},     {"BUS", SIGBUS},     {"FPE", SIGFPE},
    {"KILL", SIGKILL}, {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},   {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE}, {"ALRM", SIGALRM},     {"TERM", SIGTERM},   {"STKFLT", SIGSTKFLT},
    {"CHLD", SIGCHLD}, {"CONT", SIGCONT},     {"STOP", SIGSTOP},   {"TSTP", SIGTSTP},
    {"TTIN", SIGTTIN}, {"TTOU", SIGTTOU},     {"URG", SIGURG},     {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ}, {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},   {"WINCH", SIGWINCH},
    {"IO", SIGIO},     {"PWR", SIGPWR},       {"SYS", SIGSYS},
};

// A field's value as a person reads it.
struct HumanValue {
  // Seconds since the epoch, used only to work out how long ago a timestamp was.
  std::int64_t now;
  template <typename T>
  std::string operator()(const T& field, Unit unit) const {
    // A field is either an integer or a wrapper whose `value` is a string or a run of bytes. The
    // choice must be made at compile time, since an integer has no `value` member to name.
    if constexpr (std::is_integral_v<T>) {
      // There is no default case, so a compiler can warn when a new unit is not handled. The
      // return after the switch covers values outside the enumeration.
      switch (unit) {
        case Unit::kBytes:
          return FormatSize(static_cast<std::uint64_t>(field));
        case Unit::kNanoseconds:
          return FormatDuration(static_cast<std::uint64_t>(field));
        case Unit::kStatus:
          return StatusName(static_cast<std::uint32_t>(field));
        case Unit::kHex:
          return Hex(static_cast<std::uint64_t>(field));
        case Unit::kProtection:
          return ProtectionText(static_cast<std::uint32_t>(field));
        case Unit::kEpochSeconds: {
          const auto seconds = static_cast<std::int64_t>(field);
          std::string text = FormatUtc(seconds);
          // A zero timestamp gets no age, and one in the future gets none either, which also keeps
          // the unsigned difference from wrapping. With now 1000 and a timestamp of 940, the 60
          // seconds become 60000000000 ns and read "(1m00s ago)".
          if (seconds != 0 && now >= seconds) {
            text += " (" + FormatDuration(static_cast<std::uint64_t>(now - seconds) * 1000000000u) +
                    " ago)";
          }
          return text;
        }
        case Unit::kPages:
        case Unit::kCount:
        case Unit::kId:
          return std::to_string(field);
      }
      return std::to_string(field);
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.value)>, std::string>) {
      return EscapeText(field.value);
    } else {
      std::string hex;
      // Two digits for each byte keep the boundaries clear: 0x0a and 0xff give "0aff".
      for (std::uint8_t byte : field.value) hex += Printf("%02x", byte);
      return hex;
    }
  }
};

// The unit is ignored: integers remain exact numbers, so a program reading the JSON gets bytes and
// nanoseconds, not rounded text. Strings are stored unescaped, because writing the JSON does its
// own escaping.
struct JsonWriter {
  Json& out;
  template <typename T>
  void operator()(const char* name, const T& field, Unit) {
    if constexpr (std::is_integral_v<T>) {
      out[name] = field;
    } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.value)>, std::string>) {
      out[name] = field.value;
    } else {
      std::string hex;
      for (std::uint8_t byte : field.value) hex += Printf("%02x", byte);
      out[name] = hex;
    }
  }
};

// Takes its own copy, so that Fields can be called on a non-const object while callers hold const
// references.
template <typename Record>
Json RecordJson(Record record) {
  Json out = Json::object();
  JsonWriter writer{out};
  record.Fields(writer);
  return out;
}

template <typename T>
bool IsZero(const T& field) {
  if constexpr (std::is_integral_v<T>) {
    return field == 0;
  } else if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.value)>, std::string>) {
    return field.value.empty();
  } else {
    return std::all_of(std::begin(field.value), std::end(field.value), [](std::uint8_t b) { return b == 0; });
  }
}

// What a field's value alone would let a reader take for something else.
constexpr std::pair<std::string_view, std::string_view> kFieldNotes[] = {
    {"nfiles", "slots of its descriptor table, not its open files"},
};

template <typename Record>
std::string RenderRecord(const std::string& title, Record record, std::int64_t now) {
  Table table({"", "", ""}, {false, false, false});
  HumanValue human{now};
  const std::vector<std::string_view> unsourced = FieldsWithoutLinuxSource(record);
  std::string left_out;
  auto add = [&](const char* name, const auto& field, Unit unit) {
    if (IsZero(field) && std::find(unsourced.begin(), unsourced.end(), name) != unsourced.end()) {
      left_out += left_out.empty() ? name : std::string(" ") + name;
      return;
    }
    std::string value = human(field, unit);
    for (const auto& [noted, note] : kFieldNotes) {
      if (noted == name) value += " (" + std::string(note) + ")";
    }
    table.Add({"", name, value});
  };
  record.Fields(add);
  std::string text = title + "\n" + table.Render();
  if (!left_out.empty()) text += "  not shown, 0 (no source on Linux; --json has them): " + left_out + "\n";
  return text;
}

}  // namespace

std::string FormatSize(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Small sizes are exact, so they get no decimal place: 1023 reads "1023 B", while 1536 goes on
  // to read "1.5 KiB".
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Round first, so that 1048575 bytes reads 1.0 MiB rather than 1024.0 KiB.
  while (unit + 1 < std::size(kUnits) && value >= 1023.95) {
    value /= 1024.0;
    ++unit;
  }
  // The loop stops at the last unit at the latest, so `unit` stays inside the table; the largest
  // 64-bit value reads "16.0 EiB".
  return Printf("%.1f %s", value, kUnits[unit]);
}

// The unit grows with the value and precision falls: 1500 ns reads "1.5us", 90 s "1m30s", 3661 s
// "1h01m01s". From one minute up, whole divisions drop the remainder instead of rounding it.
std::string FormatDuration(std::uint64_t ns) {
  constexpr std::uint64_t kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS,
                          kHour = 60 * kMin, kDay = 24 * kHour;
  const auto seconds = [](std::uint64_t v) { return static_cast<double>(v) / 1e9; };
  if (ns < kUs) return std::to_string(ns) + "ns";
  if (ns < kMs) return Printf("%.1fus", static_cast<double>(ns) / 1e3);
  if (ns < kS) return Printf("%.1fms", static_cast<double>(ns) / 1e6);
  if (ns < kMin) return Printf("%.2fs", seconds(ns));
  if (ns < kHour) {
    // The remainder is taken first and then divided: 90 s modulo one minute leaves 30 s in
    // nanoseconds, and dividing by kS gives 30. The second number is padded to two digits.
    return Printf("%llum%02llus", static_cast<unsigned long long>(ns / kMin),
                  static_cast<unsigned long long>(ns % kMin / kS));
  }
  if (ns < kDay) {
    return Printf("%lluh%02llum%02llus", static_cast<unsigned long long>(ns / kHour),
                  static_cast<unsigned long long>(ns % kHour / kMin),
                  static_cast<unsigned long long>(ns % kMin / kS));
  }
  // Seconds are left out from one day up: 90061 s reads "1d01h01m".
  return Printf("%llud%02lluh%02llum", static_cast<unsigned long long>(ns / kDay),
                static_cast<unsigned long long>(ns % kDay / kHour),
                static_cast<unsigned long long>(ns % kHour / kMin));
}

std::string StatusName(std::uint32_t status) {
  switch (status) {
    case 1: return "idle";
    case 2: return "run";
    case 3: return "sleep";
    case 4: return "stopped";
    case 5: return "zombie";
    // A value without a name keeps its number, so that nothing is lost in the text.
    default: return "unknown (" + std::to_string(status) + ")";
  }
}

// Bit 1 is read, 2 write and 4 execute, each with a fixed place: 5 gives "r-x". Higher bits are
// ignored.
std::string ProtectionText(std::uint32_t bits) {
  std::string text = "---";
  if (bits & 1u) text[0] = 'r';
  if (bits & 2u) text[1] = 'w';
  if (bits & 4u) text[2] = 'x';
  return text;
}

std::string FormatUtc(std::int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm parts{};
  // The conversion fails when the year does not fit into the fields of `tm`; the plain number is
  // then shown instead of a date.
  if (gmtime_r(&t, &parts) == nullptr) return std::to_string(epoch_seconds);
  char buffer[64];
  std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buffer;
}

std::optional<int> ParseSignal(std::string_view text) {
  // Anything that parses as a number is settled here: one out of range is refused and not tried as
  // a name. Zero is accepted; kill(2) uses it to test for a process without sending a signal.
  if (std::optional<int> number = ParseInteger<int>(text)) {
    if (*number >= 0 && *number <= SIGRTMAX) return number;
    return std::nullopt;
  }
  std::string upper;
  // toupper is undefined for negative values other than EOF, and a plain char may be negative,
  // hence the cast to unsigned char.
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefix is optional and case does not matter: "sigterm", "SIGTERM" and "term" all end as
  // "TERM". "SIG" alone becomes empty and matches no entry.
  if (upper.starts_with("SIG")) upper.erase(0, 3);
  for (const SignalEntry& entry : kSignals) {
    if (upper == entry.name) return entry.number;
  }
  return std::nullopt;
}

// The way back from ParseSignal. Numbers without an entry, such as 0 and the real-time signals,
// come out as digits, which ParseSignal reads again.
std::string SignalName(int number) {
  for (const SignalEntry& entry : kSignals) {
    if (entry.number == number) return entry.name;
  }
  return std::to_string(number);
}

std::optional<std::int32_t> ParseThrottle(std::string_view text) {
  // The two words must match exactly, in lower case. Anything else has to be an integer, and no
  // range is checked here.
  if (text == "on") return 1;
  if (text == "off") return 0;
  return ParseInteger<std::int32_t>(text);
}

// A header whose titles are all empty is not stored, so the table has no heading line. `right`
// gives the alignment by column; a column beyond its end is aligned left.
Table::Table(std::vector<std::string> header, std::vector<bool> right) : right_(std::move(right)) {
  if (std::any_of(header.begin(), header.end(), [](const std::string& s) { return !s.empty(); })) {
    rows_.push_back(std::move(header));
  }
}

void Table::Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }

std::string Table::Render() const {
  std::vector<std::size_t> widths;
  for (const auto& row : rows_) {
    // Rows may have different numbers of cells: the widths grow to fit the longest row, and a
    // shorter one simply ends early.
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows_) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const bool right = i < right_.size() && right_[i];
      // The subtraction cannot wrap, because each width is the maximum over the very rows being
      // printed.
      const std::string padding(widths[i] - row[i].size(), ' ');
      if (i != 0) line += "  ";
      line += right ? padding + row[i] : row[i] + padding;
    }
    // Padding at the end of a line is removed. On a line of blanks alone find_last_not_of gives
    // npos, which plus 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
  }
  return out;
}

// Plain overloads over the template: callers outside need only these, and the template stays
// private to this namespace.
Json ToJson(const BsdInfo& record) { return RecordJson(record); }
Json ToJson(const TaskInfo& record) { return RecordJson(record); }
Json ToJson(const RegionInfo& record) { return RecordJson(record); }
Json ToJson(const RusageInfo& record) { return RecordJson(record); }

Json ToJson(const ArgumentBlock& block) {
  return Json{{"executable", block.executable},
              {"arguments", block.arguments},
              {"environment", block.environment}};
}

Json ToJson(const std::vector<OpenFile>& files) {
  // Created as an array from the start, so that a process without open files gives [] and not
  // null.
  Json out = Json::array();
  for (const OpenFile& file : files) out.push_back(Json{{"fd", file.fd}, {"path", file.path}});
  return out;
}

Json ToJson(const ProcessorCounts& counts) {
  return Json{{"logical_cpu_max", counts.logical_cpu_max},
              {"physical_cpu_max", counts.physical_cpu_max},
              {"logical_cpu", counts.logical_cpu},
              {"physical_cpu", counts.physical_cpu}};
}

std::vector<std::string_view> FieldsWithoutLinuxSource(const BsdInfo&) { return {"flags", "reserved", "pjobc"}; }
std::vector<std::string_view> FieldsWithoutLinuxSource(const TaskInfo&) {
  return {"cow_faults", "messages_sent", "messages_received", "syscalls_mach", "syscalls_unix"};
}
std::vector<std::string_view> FieldsWithoutLinuxSource(const RegionInfo&) {
  return {"flags", "user_tag", "pages_shared_now_private", "ref_count", "shadow_depth", "depth"};
}
std::vector<std::string_view> FieldsWithoutLinuxSource(const RusageInfo&) {
  return {"uuid",
          "pkg_idle_wkups",
          "interrupt_wkups",
          "proc_exit_abstime",
          "child_pkg_idle_wkups",
          "child_interrupt_wkups",
          "child_elapsed_abstime",
          "cpu_time_qos_default",
          "cpu_time_qos_maintenance",
          "cpu_time_qos_background",
          "cpu_time_qos_utility",
          "cpu_time_qos_legacy",
          "cpu_time_qos_user_initiated",
          "cpu_time_qos_user_interactive",
          "billed_system_time",
          "serviced_system_time"};
}

std::string RenderFields(const std::string& title, BsdInfo record, std::int64_t now) {
  return RenderRecord(title, record, now);
}
std::string RenderFields(const std::string& title, TaskInfo record, std::int64_t now) {
  return RenderRecord(title, record, now);
}
std::string RenderFields(const std::string& title, RegionInfo record, std::int64_t now) {
  return RenderRecord(title, record, now);
}
std::string RenderFields(const std::string& title, RusageInfo record, std::int64_t now) {
  return RenderRecord(title, record, now);
}

std::string RenderArguments(const ArgumentBlock& block) {
  std::string out = "executable  " + EscapeText(block.executable) + "\n";
  // The index column is aligned right, so that [9] and [10] end at the same place.
  Table arguments({"", "", ""}, {false, true, false});
  for (std::size_t i = 0; i < block.arguments.size(); ++i) {
    std::string index = "[";  // not "[" + ...: GCC 12 warns falsely (-Wrestrict) on that
    index += std::to_string(i);
    index += ']';
    arguments.Add({"", index, EscapeText(block.arguments[i])});
  }
  out += "arguments (" + std::to_string(block.arguments.size()) + ")\n" + arguments.Render();
  out += "environment (" + std::to_string(block.environment.size()) + ")\n";
  // Environment entries keep the order of the block and get no index; the count in the line above
  // tells an empty environment from a missing one.
  for (const std::string& variable : block.environment) out += "  " + EscapeText(variable) + "\n";
  return out;
}

std::string RenderOpenFiles(const std::vector<OpenFile>& files) {
  // The header is always present, so an empty list still prints its titles.
  Table table({"FD", "PATH"}, {true, false});
  for (const OpenFile& file : files) table.Add({std::to_string(file.fd), EscapeText(file.path)});
  return table.Render();
}

std::string RenderRegion(const RegionInfo& region, std::int64_t now) {
  // The end address is the first one past the region. Address 0x1000, size 0x2000, protection 5
  // and offset 0 read "1000-3000 r-x 00000000", followed by "(8.0 KiB)". The temporary string
  // behind c_str() lives until the whole initialization is done.
  const std::string line = Printf("%llx-%llx %s %08llx",
                                  static_cast<unsigned long long>(region.address),
                                  static_cast<unsigned long long>(region.address + region.size),
                                  ProtectionText(region.protection).c_str(),
                                  static_cast<unsigned long long>(region.offset));
  return line + "  (" + FormatSize(region.size) + ")\n" + RenderFields("fields", region, now);
}

std::string RenderProcessors(const ProcessorCounts& counts, const std::vector<std::int64_t>& running) {
  Table summary({"", "", ""}, {false, true, false});
  summary.Add({"logical", std::to_string(counts.logical_cpu),
               "available of " + std::to_string(counts.logical_cpu_max)});
  summary.Add({"physical", std::to_string(counts.physical_cpu),
               "available of " + std::to_string(counts.physical_cpu_max)});
  Table states({"INDEX", "STATE"}, {true, false});
  for (std::size_t i = 0; i < running.size(); ++i) {
    // 2 means running and 1 stopped. Any other value, including the 0 the list is first filled
    // with, is shown as unknown.
    const char* state = running[i] == 2 ? "running" : running[i] == 1 ? "stopped" : "unknown";
    states.Add({std::to_string(i), state});
  }
  return summary.Render() + "\n" + states.Render();
}

Json ProcessorsJson(const ProcessorCounts& counts, const std::vector<std::int64_t>& running) {
  Json out = ToJson(counts);
  Json processors = Json::array();
  for (std::size_t i = 0; i < running.size(); ++i) {
    // JSON keeps the three states apart: true for 2, false for 1, and null when the state is
    // unknown.
    Json state = nullptr;
    if (running[i] == 2 || running[i] == 1) state = running[i] == 2;
    processors.push_back(Json{{"index", i}, {"running", state}});
  }
  out["processors"] = std::move(processors);
  return out;
}

PsRow ToPsRow(const TaskAllInfo& record) {
  // The values are matched to PsRow's members by position, so this order must follow the
  // declaration. The last one falls back to `comm` when the longer name is empty, so that the
  // COMMAND column has something to show.
  return PsRow{record.pidinfo.pid,
               record.pidinfo.ppid,
               record.pidinfo.uid,
               record.pidinfo.nice,
               record.taskinfo.resident_size,
               record.taskinfo.virtual_size,
               record.pidinfo.comm.value,
               record.pidinfo.name.value.empty() ? record.pidinfo.comm.value : record.pidinfo.name.value};
}

std::string RenderPs(std::vector<PsRow> rows, const UserLookup& user_name) {
  // Rows arrive in the order in which their replies were handled. The vector is taken by value, so
  // sorting does not disturb a caller's copy.
  std::sort(rows.begin(), rows.end(), [](const PsRow& a, const PsRow& b) { return a.pid < b.pid; });
  Table table({"PID", "PPID", "USER", "NI", "RSS", "VSZ", "COMMAND"},
              {true, true, false, true, true, true, false});
  for (const PsRow& row : rows) {
    // The user name is escaped like the command, since it too comes from outside this program.
    table.Add({std::to_string(row.pid), std::to_string(row.ppid), EscapeText(user_name(row.uid)),
               std::to_string(row.nice), FormatSize(row.resident_size),
               FormatSize(row.virtual_size), EscapeText(row.name)});
  }
  return table.Render();
}

Json PsJson(std::vector<PsRow> rows, const UserLookup& user_name) {
  std::sort(rows.begin(), rows.end(), [](const PsRow& a, const PsRow& b) { return a.pid < b.pid; });
  Json out = Json::array();
  for (const PsRow& row : rows) {
    // Sizes stay in bytes and both the uid and the user name are given. `comm` appears beside
    // `name` here, while the text table shows only the latter.
    out.push_back(Json{{"pid", row.pid},
                       {"ppid", row.ppid},
                       {"uid", row.uid},
                       {"user", user_name(row.uid)},
                       {"nice", row.nice},
                       {"resident_size", row.resident_size},
                       {"virtual_size", row.virtual_size},
                       {"comm", row.comm},
                       {"name", row.name}});
  }
  return out;
}

}  // namespace privhelper::ctl
