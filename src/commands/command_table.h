// Every command in the order its key is tested, each bound to what it needs and saying
// whether it is quick. A new command is its handler (header and source, added to
// src/CMakeLists.txt) and its row in command_table.cpp; its tests, its place in
// tests/support/protocol.h (dispatch order, reply shape) and docs/protocol.md go
// with it.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/daemon_status.h"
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
  DaemonStatus& status;
};

struct CommandSettings {
  std::string power_sampler;
  LegacyHelperSettings legacy;
};

// The handlers hold `platform` and `settings` by reference: both outlive the table.
std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings);

}  // namespace privhelper
