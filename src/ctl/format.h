// What privhelperctl prints: text for people (aligned columns, sizes, durations,
// names) and JSON for scripts, from decoded replies. Pure: no I/O; user names come
// through a lookup the caller passes. Text for people shows every string a process
// chose (names, arguments, environment, paths) through EscapeText, and so does JSON
// once it is printed (DumpJson): a script passes the fields on to a terminal.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <privhelper/records.h>

namespace privhelper::ctl {

using Json = nlohmann::ordered_json;

// 0 B, 512 B, 1.5 KiB, 12.3 MiB, 2.0 GiB ...
std::string FormatSize(std::uint64_t bytes);
// 120ns, 3.4us, 12.5ms, 3.25s, 2m03s, 1h02m03s, 3d04h05m
std::string FormatDuration(std::uint64_t nanoseconds);
// The process status code of the BSD record: idle, run, sleep, stopped, zombie.
std::string StatusName(std::uint32_t status);
// r, w and x for the bits 1, 2 and 4.
std::string ProtectionText(std::uint32_t bits);
// 2026-12-16 18:20:29 UTC
std::string FormatUtc(std::int64_t epoch_seconds);

// "TERM", "SIGTERM", "term" or "15"; nothing for anything else.
std::optional<int> ParseSignal(std::string_view text);
// "TERM" for 15; the number itself for a signal without a name here.
std::string SignalName(int number);
// "on" = 1, "off" = 0, or a 32-bit integer.
std::optional<std::int32_t> ParseThrottle(std::string_view text);

// Columns padded to their widest cell; the columns named in `right` are right-aligned.
class Table {
 public:
  Table(std::vector<std::string> header, std::vector<bool> right);
  void Add(std::vector<std::string> row);
  std::string Render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
  std::vector<bool> right_;
};

using UserLookup = std::function<std::string(std::uint32_t uid)>;

// A record's fields as JSON, with the record's own field names and raw values.
Json ToJson(const BsdInfo& record);
Json ToJson(const TaskInfo& record);
Json ToJson(const RegionInfo& record);
Json ToJson(const RusageInfo& record);
Json ToJson(const ArgumentBlock& block);
Json ToJson(const std::vector<OpenFile>& files);
Json ToJson(const ProcessorCounts& counts);

// One "field  value" line per field, values with units, indented under a title.
// The fields of each record that Linux has no source for (docs/records.md: source "—"):
// the daemon here always sends 0. The text leaves them out while they are 0 and names
// them on one line; --json keeps every field.
std::vector<std::string_view> FieldsWithoutLinuxSource(const BsdInfo&);
std::vector<std::string_view> FieldsWithoutLinuxSource(const TaskInfo&);
std::vector<std::string_view> FieldsWithoutLinuxSource(const RegionInfo&);
std::vector<std::string_view> FieldsWithoutLinuxSource(const RusageInfo&);
std::string RenderFields(const std::string& title, BsdInfo record, std::int64_t now);
std::string RenderFields(const std::string& title, TaskInfo record, std::int64_t now);
std::string RenderFields(const std::string& title, RegionInfo record, std::int64_t now);
std::string RenderFields(const std::string& title, RusageInfo record, std::int64_t now);

std::string RenderArguments(const ArgumentBlock& block);
std::string RenderOpenFiles(const std::vector<OpenFile>& files);
// The region as one line like a maps file, then its fields.
std::string RenderRegion(const RegionInfo& region, std::int64_t now);

// `running[i]`: the daemon's answer for processor index i (0 unknown, 1 stopped,
// 2 running).
std::string RenderProcessors(const ProcessorCounts& counts, const std::vector<std::int64_t>& running);
Json ProcessorsJson(const ProcessorCounts& counts, const std::vector<std::int64_t>& running);

// One row of the process table.
struct PsRow {
  std::uint32_t pid = 0, ppid = 0, uid = 0;
  std::int32_t nice = 0;
  std::uint64_t resident_size = 0, virtual_size = 0;
  std::string comm;
  std::string name;  // the longer name where the kernel gives one (kernel threads)
};
PsRow ToPsRow(const TaskAllInfo& record);
// PID PPID USER NI RSS VSZ COMMAND (the longer name), in pid order.
std::string RenderPs(std::vector<PsRow> rows, const UserLookup& user_name);
Json PsJson(std::vector<PsRow> rows, const UserLookup& user_name);

}  // namespace privhelper::ctl
