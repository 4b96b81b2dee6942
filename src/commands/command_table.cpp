#include "commands/command_table.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "commands/command_identity.h"
#include "cpu/core_count.h"
#include "cpu/processor_state.h"
#include "cpu/processor_summary.h"
#include "io/throttle.h"
#include "inspect/kill_setpriority.h"
#include "inspect/name_arguments.h"
#include "inspect/open_files.h"
#include "inspect/process_record_query.h"
#include "inspect/process_table.h"
#include "tools/boot_script.h"
#include "tools/legacy_helper.h"
#include "tools/power_sampler.h"
#include "status/status_command.h"

namespace privhelper {
namespace {

// What every row's handler is given: one shape for all of them.
struct CommandCall {
  const CommandPlatform& platform;
  const CommandSettings& settings;
  const Request& request;
  Connection& remote;
};

using Serve = void (*)(const CommandCall& call);

// The checks below read only keys and kinds: the sanitizer builds cannot compare
// function addresses at compile time.
enum class Kind { kQuit, kHandler, kRecordQuery };

using commands::CommandSet;

// A row under a key missing from command_identity.h does not compile.
constexpr std::optional<CommandSet> SetOfKey(std::string_view key) {
  const std::size_t index = commands::IndexOfKey(key);
  if (index == commands::kCommands.size()) throw "not a command key of command_identity.h";
  return commands::kCommands[index].set;
}

struct Row {
  std::string_view key;
  Kind kind;
  Duration duration;
  std::optional<CommandSet> set;  // from the key, for the checks below
  Serve serve = nullptr;
  std::size_t member = 0;
};

constexpr Row Handler(std::string_view key, Duration duration, Serve serve) {
  return {key, Kind::kHandler, duration, SetOfKey(key), serve};
}

// A record query's row under a key that is not a record member does not compile.
constexpr Row RecordQuery(std::string_view key) {
  for (std::size_t member = 0; member < kRecordMembers.size(); ++member) {
    if (kRecordMembers[member].key == key) {
      return {key, Kind::kRecordQuery, Duration::kQuick, SetOfKey(key), nullptr, member};
    }
  }
  throw "not a record query";
}

constexpr Duration kQuick = Duration::kQuick;
constexpr Duration kBlocking = Duration::kBlocking;

// "deletehelper" is looked at before anything else, "quit" next; the rest select at
// most one command. Quick commands end within a few /proc or sysfs reads; the rest can
// block (a boot script, a processor walk, a sampler start, the legacy removal, quit).
// One row for every key of command_identity.h.
constexpr auto kRows = std::to_array<Row>({
    Handler("deletehelper", kBlocking, [](const CommandCall& call) {
      HandleDeleteHelper(call.platform.files, call.platform.tool_runs, call.settings.legacy, call.request,
                         call.remote);
    }),
    {kQuitKey, Kind::kQuit, kBlocking, SetOfKey(kQuitKey)},
    Handler("powermetrics", kBlocking, [](const CommandCall& call) {
      HandlePowerMetrics(call.platform.children, call.platform.tool_runs, call.settings.power_sampler,
                         call.request, call.remote);
    }),
    Handler("pidfiles", kQuick, [](const CommandCall& call) {
      HandlePidFiles(call.platform.records, call.platform.log, call.request, call.remote);
    }),
    Handler("requestcpuinfo", kBlocking, [](const CommandCall& call) {
      HandleRequestCpuInfo(call.platform.host, call.request, call.remote);
    }),
    Handler("applyboot", kBlocking, [](const CommandCall& call) {
      HandleApplyBoot(call.platform.children, call.platform.tool_runs, call.platform.masks,
                      call.platform.log, call.request, call.remote);
    }),
    Handler("throttle", kBlocking, [](const CommandCall& call) {
      HandleThrottle(call.platform.sysctl, call.platform.log, call.request, call.remote);
    }),
    Handler("setcpucount", kBlocking, [](const CommandCall& call) {
      HandleSetCpuCount(call.platform.host, call.platform.sysctl, call.platform.clock, call.request,
                        call.remote);
    }),
    Handler("setpriority", kQuick, [](const CommandCall& call) {
      HandleSetPriority(call.platform.process, call.request, call.remote);
    }),
    RecordQuery("pidinfo"),
    RecordQuery("rusage"),
    RecordQuery("taskinfo"),
    Handler("arguments", kQuick, [](const CommandCall& call) {
      HandleArguments(call.platform.records, call.platform.log, call.request, call.remote);
    }),
    RecordQuery("taskallinfo"),
    Handler("taskalltable", kQuick, [](const CommandCall& call) {
      HandleTaskAllTable(call.platform.records, call.request, call.remote);
    }),
    RecordQuery("regioninfo"),
    Handler("pidname", kQuick, [](const CommandCall& call) {
      HandlePidName(call.platform.records, call.request, call.remote);
    }),
    Handler("kill", kQuick, [](const CommandCall& call) {
      HandleKill(call.platform.process, call.request, call.remote);
    }),
    Handler("isrunning", kQuick, [](const CommandCall& call) {
      HandleIsRunning(call.platform.host, call.request, call.remote);
    }),
    Handler("status", kBlocking, [](const CommandCall& call) {
      HandleStatus(call.platform.status, call.request, call.remote);
    }),
});

// Compares each row with the ones after it, so every pair is looked at once.
constexpr bool KeysDistinct() {
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    for (std::size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].key == kRows[j].key) return false;
    }
  }
  return true;
}

constexpr bool OnlyQuitIsTheRegistrys() {
  for (const Row& row : kRows) {
    // Refuses both mistakes: another key marked as quit, and the quit key given a different kind.
    if ((row.kind == Kind::kQuit) != (row.key == kQuitKey)) return false;
  }
  return true;
}

// Every command is in one of the sets a client file grants commands by, "quit" (every
// client's) in none; "environment" grants part of a reply, no command.
constexpr bool EachRowInItsSet() {
  for (const Row& row : kRows) {
    if (!row.set) {
      if (row.key != kQuitKey) return false;
      continue;
    }
    if (*row.set == CommandSet::kEnvironment) return false;
  }
  return true;
}

static_assert(KeysDistinct(), "a command key stands in two rows");
static_assert(kRows.size() == commands::kCommands.size(), "every key of command_identity.h has its row");
static_assert(EachRowInItsSet(), "a command outside the sets, or quit in one");
static_assert(OnlyQuitIsTheRegistrys(), "quit, and quit alone, goes to the registry");
static_assert(kRows[0].key == "deletehelper" && kRows[1].key == kQuitKey,
              "the legacy removal is tested first, quit second");

// What the audit writes one by one: the control and tools sets, and quit.
constexpr bool ChangesTheMachine(const Row& row) {
  return row.kind == Kind::kQuit || row.set == CommandSet::kControl || row.set == CommandSet::kTools;
}

}  // namespace

std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings) {
  std::vector<Command> table;
  table.reserve(kRows.size());
  for (const Row& row : kRows) {
    CommandHandler handler;
    if (row.kind == Kind::kHandler) {
      handler = [serve = row.serve, &platform, &settings](const Request& request,
                                                          Connection& remote) {
        serve(CommandCall{platform, settings, request, remote});
      };
    } else if (row.kind == Kind::kRecordQuery) {
      handler = [&member = kRecordMembers[row.member], &platform](const Request& request,
                                                                 Connection& remote) {
        ProcessRecordQuery(platform.records, platform.log).Handle(member, request, remote);
      };
    }
    table.push_back({row.key, std::move(handler), row.duration, ChangesTheMachine(row)});
  }
  return table;
}

}  // namespace privhelper
