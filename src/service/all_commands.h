// The wiring of every command to its handler, over the platform interfaces the
// commands call. The daemon's entry point passes the real platform, tests pass fakes.
#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/host_processors.h"
#include "platform/process_control.h"
#include "platform/process_records.h"
#include "platform/spawning.h"
#include "platform/sysctl.h"
#include "platform/system_log.h"
#include "service/command_handlers.h"

namespace privhelper {

struct CommandPlatform {
  SystemLog& log;
  ProcessControl& process;
  ProcessRecords& records;
  Spawning& spawning;
  HostProcessors& host;
  Sysctl& sysctl;
  Clock& clock;
};

struct CommandSettings {
  std::string legacy_label;
  std::string power_sampler;
  std::string legacy_plist_format;
  std::string legacy_program_format;
  std::string launchctl;
};

// False when any registration is refused: a wiring fault the daemon must not start with.
[[nodiscard]] bool AddAllCommands(CommandHandlers& handlers, CommandPlatform& platform,
                                  const CommandSettings& settings);

}  // namespace privhelper
