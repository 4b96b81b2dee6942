/*
 * Keeps the commands as a constant table and turns it, row by row and in the same order, into the
 * list of commands handed to the caller. A row either carries a function to run, refers to an
 * entry of kRecordMembers, or is the quit row, which gets no handler here. The rules on distinct
 * keys, on quit and on the first two places are checked while compiling, so a row that breaks them
 * stops the build.
 */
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

using Serve = void (*)(const P& p, const S& s, const R& r, C& c);

// The checks below read only keys and kinds: the sanitizer builds cannot compare
// function addresses at compile time.
enum class Kind { kQuit, kHandler, kRecordQuery };

// `serve` is set for handler rows only, and `member`, an index into kRecordMembers, has a meaning
// for record queries only. Read `kind` before using either.
struct Row {
  std::string_view key;
  Kind kind;
  Serve serve = nullptr;
  std::size_t member = 0;
};

// The lambdas in the table capture nothing, which lets them convert to a plain function pointer
// and stand in a constant array. What they need comes in as arguments on each call.
constexpr Row Handler(std::string_view key, Serve serve) { return {key, Kind::kHandler, serve}; }

// A record query's row under a key that is not a record member does not compile.
constexpr Row RecordQuery(std::string_view key) {
  // Stores the position rather than the entry: a key found third gives member 2.
  for (std::size_t member = 0; member < kRecordMembers.size(); ++member) {
    if (kRecordMembers[member].key == key) return {key, Kind::kRecordQuery, nullptr, member};
  }
  // Reached only when no key matched. A throw cannot be part of a constant expression, so building
  // kRows with such a row fails.
  throw "not a record query";
}

// "deletehelper" is looked at before anything else, "quit" next; the rest select at
// most one command.
constexpr std::array<Row, 18> kRows = {{
    Handler("deletehelper", [](const P& p, const S& s, const R& r, C& c) {
       RemoveLegacyHelper(c, r, s.legacy, p.files);
     }),
    {kQuitKey, Kind::kQuit},
    Handler("powermetrics", [](const P& p, const S& s, const R& r, C& c) {
       PowerSampler(p.children, s.power_sampler, r, c);
     }),
    Handler("pidfiles", [](const P& p, const S&, const R& r, C& c) { HandlePidFiles(p.records, p.log, r, c); }),
    Handler("requestcpuinfo", [](const P& p, const S&, const R& r, C& c) { HandleRequestCpuInfo(p.host, r, c); }),
    Handler("applyboot", [](const P& p, const S&, const R& r, C& c) {
       BootScriptRunner(p.children, p.masks, p.log, r, c);
     }),
    Handler("throttle", [](const P& p, const S&, const R& r, C& c) { HandleThrottle(p.sysctl, p.log, r, c); }),
    Handler("setcpucount", [](const P& p, const S&, const R& r, C& c) {
       HandleSetCpuCount(p.host, p.sysctl, p.clock, r, c);
     }),
    Handler("setpriority", [](const P& p, const S&, const R& r, C& c) { HandleSetPriority(p.process, r, c); }),
    RecordQuery("pidinfo"),
    RecordQuery("rusage"),
    RecordQuery("taskinfo"),
    Handler("arguments", [](const P& p, const S&, const R& r, C& c) { HandleArguments(p.records, p.log, r, c); }),
    RecordQuery("taskallinfo"),
    RecordQuery("regioninfo"),
    Handler("pidname", [](const P& p, const S&, const R& r, C& c) { HandlePidName(p.records, r, c); }),
    Handler("kill", [](const P& p, const S&, const R& r, C& c) { HandleKill(p.process, r, c); }),
    Handler("isrunning", [](const P& p, const S&, const R& r, C& c) { HandleIsRunning(p.host, r, c); }),
}};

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

static_assert(KeysDistinct(), "a command key stands in two rows");
static_assert(OnlyQuitIsTheRegistrys(), "quit, and quit alone, goes to the registry");
// Inserting a row above either of these two breaks the build, so new rows go below them.
static_assert(kRows[0].key == "deletehelper" && kRows[1].key == kQuitKey,
              "the legacy removal is tested first, quit second");

}  // namespace

std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings) {
  std::vector<Command> table;
  table.reserve(kRows.size());
  for (const Row& row : kRows) {
    // Stays empty for the quit row, which is left to the registry.
    CommandHandler handler;
    if (row.kind == Kind::kHandler) {
      // The function pointer is copied into the handler, while platform and settings are only
      // referred to.
      handler = [serve = row.serve, &platform, &settings](const Request& request,
                                                          Connection& remote) {
        serve(platform, settings, request, remote);
      };
    } else if (row.kind == Kind::kRecordQuery) {
      // The reference stays good after the loop because it names an entry of the constant
      // kRecordMembers, not the loop's row. A new ProcessRecordQuery is made for each request, so
      // the handler itself carries nothing from one request to the next.
      handler = [&member = kRecordMembers[row.member], &platform](const Request& request,
                                                                 Connection& remote) {
        ProcessRecordQuery(platform.records, platform.log).Handle(member, request, remote);
      };
    }
    table.push_back({row.key, std::move(handler)});
  }
  return table;
}

}  // namespace privhelper
