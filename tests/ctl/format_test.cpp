// What people and scripts read: sizes, durations, signal names, columns, JSON.
#include "ctl/format.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>

#include "ctl/json.h"
#include "support/escape_cases.h"

namespace privhelper::ctl {
namespace {

// The unit is chosen by the rounded value: 1048575 bytes are 1023.999 KiB, which would print as
// "1024.0 KiB", so the result moves up to "1.0 MiB". Below 1024 the count is exact and has no
// decimal. The largest 64-bit value rounds to 16.0 EiB.
TEST(FormatTest, Sizes) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1.0 MiB"},
      {5u << 20, "5.0 MiB"},
      {(3ull << 30) + (512ull << 20), "3.5 GiB"},
      {1ull << 40, "1.0 TiB"},
      {~0ull, "16.0 EiB"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(FormatSize(bytes), text);
  }
}

// Below a minute the value is one number with a fraction; from a minute on it is split into padded
// parts and the remainder is dropped. So 123.25 s becomes "2m03s", 3723 s = 3600 + 120 + 3 becomes
// "1h02m03s", and from a day on the seconds are left out.
TEST(FormatTest, Durations) {
  constexpr std::uint64_t kS = 1000000000;
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "0ns"},
      {999, "999ns"},
      {3400, "3.4us"},
      {12500000, "12.5ms"},
      {3250000000, "3.25s"},
      {123 * kS + 250000000, "2m03s"},
      {3723 * kS, "1h02m03s"},
      {(3 * 86400 + 4 * 3600 + 5 * 60) * kS, "3d04h05m"},
  };
  for (const auto& [ns, text] : cases) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(FormatDuration(ns), text);
  }
}

// Unknown states keep their number in the text. Protection is a bit set with read 1, write 2 and
// execute 4, so 5 = 4 + 1 reads "r-x" and 3 = 2 + 1 reads "rw-".
TEST(FormatTest, StatusProtectionAndTime) {
  EXPECT_EQ(StatusName(2), "run");
  EXPECT_EQ(StatusName(3), "sleep");
  EXPECT_EQ(StatusName(4), "stopped");
  EXPECT_EQ(StatusName(5), "zombie");
  EXPECT_EQ(StatusName(9), "unknown (9)");
  EXPECT_EQ(ProtectionText(0), "---");
  EXPECT_EQ(ProtectionText(5), "r-x");
  EXPECT_EQ(ProtectionText(3), "rw-");
  EXPECT_EQ(FormatUtc(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(FormatUtc(1700000000), "2023-11-14 22:13:20 UTC");
}

// Signal names are taken in either case and with or without "SIG", but "SIG" alone, trailing
// characters, a negative or too large number and an empty text give no value. Zero is valid: kill
// with signal 0 only checks that the process can be signalled.
TEST(FormatTest, SignalsAndThrottleValues) {
  const std::vector<std::pair<const char*, std::optional<int>>> signals = {
      {"TERM", SIGTERM}, {"SIGTERM", SIGTERM}, {"term", SIGTERM}, {"sigkill", SIGKILL},
      {"9", 9},          {"0", 0},             {"HUP", SIGHUP},   {"USR1", SIGUSR1},
      {"", std::nullopt}, {"SIG", std::nullopt}, {"FOO", std::nullopt}, {"-1", std::nullopt},
      {"9x", std::nullopt}, {"99999", std::nullopt},
  };
  for (const auto& [text, number] : signals) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseSignal(text), number);
  }
  EXPECT_EQ(SignalName(SIGTERM), "TERM");
  EXPECT_EQ(SignalName(SIGKILL), "KILL");
  EXPECT_EQ(SignalName(0), "0");

  // Unlike signal names, "on" and "off" must be lower case. Other numbers pass unchanged if they
  // fit in 32 signed bits; 4294967296 is 2^32 and must be refused, not wrapped to 0.
  const std::vector<std::pair<const char*, std::optional<std::int32_t>>> throttle = {
      {"on", 1}, {"off", 0}, {"2", 2}, {"-1", -1}, {"ON", std::nullopt}, {"4294967296", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, value] : throttle) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseThrottle(text), value);
  }
}

// The flags choose right alignment per column. The row with an empty last cell ends right after
// its PID, so no trailing spaces are printed.
TEST(FormatTest, TableAlignsColumns) {
  Table table({"PID", "NAME"}, {true, false});
  table.Add({"1", "init"});
  table.Add({"12345", "a"});
  table.Add({"7", ""});
  EXPECT_EQ(table.Render(),
            "  PID  NAME\n"
            "    1  init\n"
            "12345  a\n"
            "    7\n");
}

// The rows go in with PID 200 first and must come out by PID. The table shows the full name, while
// the JSON carries both it and the 15-character comm, and gives sizes in bytes without units.
TEST(FormatTest, ProcessTableSortedWithUserNames) {
  std::vector<PsRow> rows = {
      {200, 1, 1000, 5, 2u << 20, 10u << 20, "pool_workqueue_", "pool_workqueue_release"},
      {1, 0, 0, 0, 4096, 1u << 30, "init", "init"},
  };
  const UserLookup users = [](std::uint32_t uid) { return uid == 0 ? std::string("root") : "u" + std::to_string(uid); };
  EXPECT_EQ(RenderPs(rows, users),
            "PID  PPID  USER   NI      RSS       VSZ  COMMAND\n"
            "  1     0  root    0  4.0 KiB   1.0 GiB  init\n"
            "200     1  u1000   5  2.0 MiB  10.0 MiB  pool_workqueue_release\n");
  const Json json = PsJson(rows, users);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["pid"], 1);
  EXPECT_EQ(json[1]["user"], "u1000");
  EXPECT_EQ(json[1]["nice"], 5);
  EXPECT_EQ(json[1]["resident_size"], 2u << 20);
  EXPECT_EQ(json[1]["comm"], "pool_workqueue_");
  EXPECT_EQ(json[1]["name"], "pool_workqueue_release");
}

// --json shows what a process chose as the text output does: a script that prints
// it hands a terminal no control, raw or as a JSON \u escape.
TEST(FormatTest, JsonStringsEscapedAsText) {
  const std::vector<testing::EscapeCase> cases = testing::SharedEscapeCases();
  ASSERT_FALSE(cases.empty());
  for (const testing::EscapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PsRow row{7, 1, 65534, 0, 0, 0, c.text, c.text};
    const std::string ps = DumpJson(PsJson({row}, [&](std::uint32_t) { return c.text; }));
    const std::string raw = ToJson(Value(Dictionary{{c.text, c.text}, {"list", Array{Value(c.text)}}}));
    for (const std::string& line : {ps, raw}) {
      SCOPED_TRACE(line);
      EXPECT_EQ(line.find("\\u"), std::string::npos);
      const Json json = Json::parse(line);
      const Json& record = json.is_array() ? json[0] : json;
      if (json.is_array()) {
        EXPECT_EQ(record["comm"], c.escaped);
        EXPECT_EQ(record["name"], c.escaped);
        EXPECT_EQ(record["user"], c.escaped);
      } else {
        EXPECT_EQ(record[c.escaped], c.escaped);
        EXPECT_EQ(record["list"][0], c.escaped);
      }
    }
  }
}

TEST(FormatTest, RecordJsonUsesTheLayoutNames) {
  BsdInfo bsd;
  bsd.pid = 42;
  bsd.nice = -3;
  bsd.comm.value = "sh";
  const Json json = ToJson(bsd);
  EXPECT_EQ(json["pid"], 42);
  EXPECT_EQ(json["nice"], -3);
  EXPECT_EQ(json["comm"], "sh");
  EXPECT_EQ(json.size(), 22u);
  // "comm" would come before "flags" in a sorted object, so this shows that the JSON keeps the
  // order of the record's fields.
  EXPECT_EQ(json.begin().key(), "flags");

  RusageInfo rusage;
  // The array's first byte must give the first two hex digits, with zero bytes written as "00" to
  // fill all 32.
  rusage.uuid.value[0] = 0xab;
  EXPECT_EQ(ToJson(rusage)["uuid"], "ab000000000000000000000000000000");
  EXPECT_EQ(ToJson(rusage).size(), 28u);
  EXPECT_EQ(ToJson(TaskInfo{}).size(), 18u);
  EXPECT_EQ(ToJson(RegionInfo{}).size(), 21u);
}

TEST(FormatTest, HumanFieldsCarryUnits) {
  TaskInfo task;
  task.resident_size = 3u << 20;
  task.total_user = 2500000000;
  const std::string text = RenderFields("taskinfo", task, 0);
  EXPECT_EQ(text.rfind("taskinfo\n", 0), 0u);
  EXPECT_NE(text.find("resident_size   3.0 MiB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("total_user      2.50s\n"), std::string::npos) << text;

  BsdInfo bsd;
  bsd.status = 3;
  bsd.start_sec = 1000;
  const std::string bsd_text = RenderFields("pidinfo", bsd, 1000 + 90);
  EXPECT_NE(bsd_text.find("status      sleep\n"), std::string::npos) << bsd_text;
  EXPECT_NE(bsd_text.find("1970-01-01 00:16:40 UTC (1m30s ago)"), std::string::npos) << bsd_text;
  bsd.nfiles = 256;
  EXPECT_NE(RenderFields("pidinfo", bsd, 0).find("nfiles      256 (slots of its descriptor table, not its open files)\n"),
            std::string::npos)
      << RenderFields("pidinfo", bsd, 0);
}

// The rows of a record's text by field name, and the names on its "not shown" line.
struct RecordText {
  std::map<std::string, std::string> rows;
  std::vector<std::string> not_shown;
};
RecordText ReadRecordText(const std::string& text) {
  RecordText read;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the title
  const std::string note = "  not shown, 0 (no source on Linux; --json has them): ";
  while (std::getline(lines, line)) {
    if (line.rfind(note, 0) == 0) {
      std::istringstream names(line.substr(note.size()));
      for (std::string name; names >> name;) read.not_shown.push_back(name);
      continue;
    }
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    std::string value;
    std::getline(fields, value);
    const std::size_t start = value.find_first_not_of(' ');
    read.rows[name] = start == std::string::npos ? "" : value.substr(start);
  }
  return read;
}

template <typename Record>
std::vector<std::string> FieldNames(Record record) {
  std::vector<std::string> names;
  auto add = [&](const char* name, const auto&, Unit) { names.emplace_back(name); };
  record.Fields(add);
  return names;
}

// A field Linux has no source for is left out while it is 0 and named once; the same
// field holding a value (a daemon elsewhere) is shown; every other field is shown, 0 or
// not.
TEST(FormatTest, FieldsWithoutLinuxSourceAreLeftOutWhileZero) {
  struct Case {
    const char* name;
    std::string zero_text, set_text;  // every field 0; the one below set
    std::vector<std::string> fields;
    std::vector<std::string_view> unsourced;
    const char* set;
  };
  BsdInfo bsd;
  bsd.pjobc = 2;
  TaskInfo task;
  task.syscalls_mach = 7;
  RegionInfo region;
  region.user_tag = 1;
  RusageInfo rusage;
  rusage.uuid.value[3] = 1;
  const std::vector<Case> cases = {
      {"pidinfo", RenderFields("pidinfo", BsdInfo{}, 0), RenderFields("pidinfo", bsd, 0), FieldNames(BsdInfo{}),
       FieldsWithoutLinuxSource(BsdInfo{}), "pjobc"},
      {"taskinfo", RenderFields("taskinfo", TaskInfo{}, 0), RenderFields("taskinfo", task, 0),
       FieldNames(TaskInfo{}), FieldsWithoutLinuxSource(TaskInfo{}), "syscalls_mach"},
      {"regioninfo", RenderFields("fields", RegionInfo{}, 0), RenderFields("fields", region, 0),
       FieldNames(RegionInfo{}), FieldsWithoutLinuxSource(RegionInfo{}), "user_tag"},
      {"rusage", RenderFields("rusage", RusageInfo{}, 0), RenderFields("rusage", rusage, 0),
       FieldNames(RusageInfo{}), FieldsWithoutLinuxSource(RusageInfo{}), "uuid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.unsourced.empty());
    const RecordText zero = ReadRecordText(c.zero_text);
    EXPECT_EQ(zero.not_shown, std::vector<std::string>(c.unsourced.begin(), c.unsourced.end())) << c.zero_text;
    for (const std::string& field : c.fields) {
      const bool unsourced = std::find(c.unsourced.begin(), c.unsourced.end(), field) != c.unsourced.end();
      EXPECT_NE(zero.rows.count(field), unsourced ? 1u : 0u) << field << "\n" << c.zero_text;
    }
    const RecordText set = ReadRecordText(c.set_text);
    EXPECT_EQ(set.rows.count(c.set), 1u) << c.set_text;
    EXPECT_EQ(std::find(set.not_shown.begin(), set.not_shown.end(), c.set), set.not_shown.end()) << c.set_text;
    EXPECT_EQ(set.not_shown.size() + 1, c.unsourced.size());
  }
}

// The lists are docs/records.md's rows whose source is "—", record by record.
TEST(FormatTest, FieldsWithoutLinuxSourceAreThoseTheRecordsDocNamesSo) {
  std::ifstream in(PRIVHELPER_RECORDS_DOC);
  ASSERT_TRUE(in) << PRIVHELPER_RECORDS_DOC;
  std::map<std::string, std::vector<std::string>> dashes;  // by section heading
  std::string section, line;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) section = line.substr(3);
    if (line.rfind("| ", 0) != 0) continue;
    const std::size_t bar = line.find(" | ", 2);
    if (bar == std::string::npos || line.compare(bar, 8, " | \u2014 |") != 0) continue;
    std::string cell = line.substr(2, bar - 2);
    // "a / b", "uuid[16]", "cpu_time_qos_* (7 fields)"
    for (std::size_t at; (at = cell.find(" / ")) != std::string::npos;) cell.replace(at, 3, " ");
    std::istringstream names(cell);
    for (std::string name; names >> name;) {
      if (name[0] == '(') break;
      dashes[section].push_back(name.substr(0, name.find('[')));
    }
  }
  // A "prefix*" entry of the doc stands for every field so named.
  auto expand = [](const std::vector<std::string>& doc, const std::vector<std::string>& fields) {
    std::vector<std::string> names;
    for (const std::string& entry : doc) {
      if (entry.back() != '*') {
        names.push_back(entry);
        continue;
      }
      for (const std::string& field : fields) {
        if (field.rfind(entry.substr(0, entry.size() - 1), 0) == 0) names.push_back(field);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  auto sorted = [](const std::vector<std::string_view>& list) {
    std::vector<std::string> names(list.begin(), list.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    const char* section;
    std::vector<std::string> fields;
    std::vector<std::string_view> listed;
  };
  const std::vector<Case> cases = {
      {"BSD info (`pidinfo`, first part of `taskallinfo`), 136 bytes", FieldNames(BsdInfo{}),
       FieldsWithoutLinuxSource(BsdInfo{})},
      {"Task info (`taskinfo`, second part of `taskallinfo`), 96 bytes", FieldNames(TaskInfo{}),
       FieldsWithoutLinuxSource(TaskInfo{})},
      {"Region info (`regioninfo`), 96 bytes", FieldNames(RegionInfo{}), FieldsWithoutLinuxSource(RegionInfo{})},
      {"Resource usage v3 (`rusage`), 232 bytes", FieldNames(RusageInfo{}), FieldsWithoutLinuxSource(RusageInfo{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    ASSERT_TRUE(dashes.count(c.section)) << "no such section in " << PRIVHELPER_RECORDS_DOC;
    EXPECT_EQ(expand(dashes[c.section], c.fields), sorted(c.listed));
  }
}

// In the list of states 2 is running, 1 stopped and 0 unknown, and the position is the processor's
// number. In JSON an unknown state is null, so that a script doesn't take it for stopped.
TEST(FormatTest, ProcessorsAndArguments) {
  const ProcessorCounts counts{4, 2, 3, 2};
  const std::string text = RenderProcessors(counts, {2, 1, 2, 0});
  EXPECT_NE(text.find("logical   3  available of 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    1  stopped\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    3  unknown\n"), std::string::npos) << text;
  const Json json = ProcessorsJson(counts, {2, 1, 2, 0});
  EXPECT_EQ(json["logical_cpu"], 3);
  EXPECT_EQ(json["processors"][0]["running"], true);
  EXPECT_EQ(json["processors"][1]["running"], false);
  EXPECT_TRUE(json["processors"][3]["running"].is_null());

  const ArgumentBlock block{"/bin/sleep", {"sleep", "60"}, {"A=1"}};
  EXPECT_EQ(RenderArguments(block),
            "executable  /bin/sleep\n"
            "arguments (2)\n"
            "  [0]  sleep\n"
            "  [1]  60\n"
            "environment (1)\n"
            "  A=1\n");
  EXPECT_EQ(ToJson(block).dump(), R"({"executable":"/bin/sleep","arguments":["sleep","60"],"environment":["A=1"]})");
}

}  // namespace
}  // namespace privhelper::ctl
