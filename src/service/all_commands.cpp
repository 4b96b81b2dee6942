#include "service/all_commands.h"

#include "inspect/kill_setpriority.h"
#include "tools/tool_commands.h"

namespace privhelper {

bool AddAllCommands(CommandHandlers& handlers, CommandPlatform& platform,
                    const CommandSettings& settings) {
  bool ok = true;
  ok = AddProcessControlCommands(handlers, platform.process) && ok;
  ok = AddToolCommands(handlers, platform.spawning, platform.log, settings.power_sampler,
                       {settings.legacy_label, settings.legacy_plist_format,
                        settings.legacy_program_format, settings.launchctl}) &&
       ok;
  return ok;
}

}  // namespace privhelper
