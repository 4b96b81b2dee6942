#include "commands/command_table.h"

#include <array>
#include <string_view>
#include <utility>

#include "cpu/core_count.h"
#include "cpu/processor_state.h"
#include "cpu/processor_summary.h"
#include "cpu/throttle.h"
#include "inspect/kill_setpriority.h"
#include "inspect/name_arguments.h"
#include "inspect/open_files.h"
#include "inspect/process_record_query.h"
#include "tools/boot_script.h"
#include "tools/legacy_helper.h"
#include "tools/power_sampler.h"

namespace privhelper {
namespace {

using P = CommandPlatform;
using S = CommandSettings;
using R = Request;
using C = Connection;

struct Row {
  std::string_view key;
  void (*serve)(const P& p, const S& s, const R& r, C& c);
};

template <std::size_t kMember>
void QueryRecord(const P& p, const S&, const R& r, C& c) {
  ProcessRecordQuery(p.records, p.log).Handle(kRecordMembers[kMember], r, c);
}

// The member of a key; a key that is none does not compile.
constexpr std::size_t MemberOf(std::string_view key) {
  for (std::size_t member = 0; member < kRecordMembers.size(); ++member) {
    if (kRecordMembers[member].key == key) return member;
  }
  throw "not a record query";
}

// "deletehelper" is looked at before anything else, "quit" next; the rest select at
// most one command.
constexpr std::array<Row, 18> kRows = {{
    {"deletehelper", [](const P& p, const S& s, const R& r, C& c) {
       RemoveLegacyHelper(c, r, s.legacy, p.spawning);
     }},
    {kQuitKey, nullptr},
    {"powermetrics", [](const P& p, const S& s, const R& r, C& c) {
       PowerSampler(p.spawning, s.power_sampler, r, c);
     }},
    {"pidfiles", [](const P& p, const S&, const R& r, C& c) { HandlePidFiles(p.records, p.log, r, c); }},
    {"requestcpuinfo", [](const P& p, const S&, const R& r, C& c) { HandleRequestCpuInfo(p.host, r, c); }},
    {"applyboot", [](const P& p, const S&, const R& r, C& c) { BootScriptRunner(p.spawning, p.log, r, c); }},
    {"throttle", [](const P& p, const S&, const R& r, C& c) { HandleThrottle(p.sysctl, p.log, r, c); }},
    {"setcpucount", [](const P& p, const S&, const R& r, C& c) {
       HandleSetCpuCount(p.host, p.sysctl, p.clock, r, c);
     }},
    {"setpriority", [](const P& p, const S&, const R& r, C& c) { HandleSetPriority(p.process, r, c); }},
    {"pidinfo", &QueryRecord<MemberOf("pidinfo")>},
    {"rusage", &QueryRecord<MemberOf("rusage")>},
    {"taskinfo", &QueryRecord<MemberOf("taskinfo")>},
    {"arguments", [](const P& p, const S&, const R& r, C& c) { HandleArguments(p.records, p.log, r, c); }},
    {"taskallinfo", &QueryRecord<MemberOf("taskallinfo")>},
    {"regioninfo", &QueryRecord<MemberOf("regioninfo")>},
    {"pidname", [](const P& p, const S&, const R& r, C& c) { HandlePidName(p.records, r, c); }},
    {"kill", [](const P& p, const S&, const R& r, C& c) { HandleKill(p.process, r, c); }},
    {"isrunning", [](const P& p, const S&, const R& r, C& c) { HandleIsRunning(p.host, r, c); }},
}};

constexpr bool KeysDistinct() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    for (std::size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].key == kRows[j].key) return false;
    }
  }
  return true;
}

constexpr bool OnlyQuitHasNoHandler() {
  for (const Row& row : kRows) {
    if ((row.serve == nullptr) != (row.key == kQuitKey)) return false;
  }
  return true;
}

// Each record query's row carries the member's own key.
template <std::size_t... kMember>
constexpr bool RecordRowsMatchTheirMembers(std::index_sequence<kMember...>) {
  auto matches = [](std::size_t member, auto serve) {
    for (const Row& row : kRows) {
      if (row.serve == serve) return row.key == kRecordMembers[member].key;
    }
    return false;
  };
  return (matches(kMember, &QueryRecord<kMember>) && ...);
}

static_assert(KeysDistinct(), "a command key stands in two rows");
static_assert(OnlyQuitHasNoHandler(), "every command but quit needs its handler");
static_assert(kRows[0].key == "deletehelper" && kRows[1].key == kQuitKey,
              "the legacy removal is tested first, quit second");
static_assert(RecordRowsMatchTheirMembers(std::make_index_sequence<kRecordMembers.size()>()),
              "a record query's row under another key");

}  // namespace

std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings) {
  std::vector<Command> table;
  table.reserve(kRows.size());
  for (const Row& row : kRows) {
    CommandHandler handler;
    if (row.serve != nullptr) {
      handler = [serve = row.serve, &platform, &settings](const Request& request,
                                                          Connection& remote) {
        serve(platform, settings, request, remote);
      };
    }
    table.push_back({row.key, std::move(handler)});
  }
  return table;
}

}  // namespace privhelper
