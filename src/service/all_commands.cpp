#include "service/all_commands.h"

#include "inspect/kill_setpriority.h"

namespace privhelper {

bool AddAllCommands(CommandHandlers& handlers, CommandPlatform& platform,
                    const CommandSettings& /*settings*/) {
  bool ok = true;
  ok = AddProcessControlCommands(handlers, platform.process) && ok;
  return ok;
}

}  // namespace privhelper
