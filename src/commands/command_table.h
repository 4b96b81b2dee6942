// Every command in the order its key is tested, each bound to what it needs. A new
// command is one handler file and one row in command_table.cpp.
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
};

struct CommandSettings {
  std::string power_sampler;
  LegacyHelperSettings legacy;
};

// The handlers hold `platform` and `settings` by reference: both outlive the table.
std::vector<Command> MakeCommandTable(const CommandPlatform& platform,
                                      const CommandSettings& settings);

}  // namespace privhelper
