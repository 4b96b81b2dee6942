#include "service/all_commands.h"

#include "cpu/cpu_commands.h"
#include "inspect/kill_setpriority.h"

namespace privhelper {

bool AddAllCommands(CommandHandlers& handlers, CommandPlatform& platform,
                    const CommandSettings& /*settings*/) {
  bool ok = true;
  ok = AddProcessControlCommands(handlers, platform.process) && ok;
  ok = AddCpuCommands(handlers, platform.host, platform.sysctl, platform.clock, platform.log) && ok;
  return ok;
}

}  // namespace privhelper
