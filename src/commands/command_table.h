// Every command in the order its key is tested, each bound to what it needs and saying
// whether it is quick. A new command is:
// - its handler (header and source in its room, added to src/CMakeLists.txt) and its
//   row in command_table.cpp, which places it in the dispatch order;
// - its key and set in command_identity.h (the row does not compile without it, and
//   privhelperctl and the client policy take it from there);
// - its client call (include/privhelper/client.h, src/client/api.cpp,
//   python/privhelper/__init__.py) and its docs (docs/protocol.md, docs/client.md, the
//   set's list in docs/man/privhelper-clients.5);
// - its tests, and the test oracles the table is checked against, which fail until
//   they name it: tests/support/protocol.h (order, reply shape), the row table of
//   tests/commands/command_table_test.cpp, and the fuzzer's dictionary and seeds
//   (fuzz/dispatcher.dict, fuzz/make_dispatcher_seeds.py, then its seed in
//   fuzz/dispatcher_corpus) with its expected reply in fuzz/dispatcher_fuzz.cpp.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host_processors.h"
#include "platform/process_control.h"
#include "platform/process_records.h"
#include "platform/signal_mask.h"
#include "platform/child_processes.h"
#include "platform/files_shell.h"
#include "platform/sysctl.h"
#include "platform/system_log.h"
#include "service/command_handlers.h"
#include "tools/legacy_helper.h"
#include "tools/tool_runs.h"

namespace privhelper {

struct CommandPlatform {
  SystemLog& log;
  ProcessControl& process;
  ProcessRecords& records;
  ChildProcesses& children;
  SignalMasks& masks;
  FilesAndShell& files;
  HostProcessors& host;
  Sysctl& sysctl;
  Clock& clock;
  // Not a platform service: the count of tool runs every tool command shares.
  ToolRuns& tool_runs;
};

struct CommandSettings {
  std::string power_sampler;
  LegacyHelperSettings legacy;
};

// The handlers hold `platform` and `settings` by reference: both outlive the table.
std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings);

}  // namespace privhelper
