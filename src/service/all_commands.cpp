/*
 * Registers the command groups one after another in the handler table the caller passes, giving
 * each group its own selection of platform interfaces and settings. Each group reports whether its
 * registrations were accepted, and those answers are folded into one result.
 */
#include "service/all_commands.h"

#include "cpu/cpu_commands.h"
#include "inspect/kill_setpriority.h"
#include "inspect/name_arguments.h"
#include "inspect/open_files.h"
#include "inspect/process_record_query.h"
#include "tools/tool_commands.h"

namespace privhelper {

bool AddAllCommands(CommandHandlers& handlers, CommandPlatform& platform,
                    const CommandSettings& settings) {
  bool ok = true;
  // The call stands left of && so that it still runs after an earlier group failed; with ok first,
  // a failure would skip the groups that follow.
  ok = AddProcessControlCommands(handlers, platform.process) && ok;
  ok = AddProcessRecordCommands(handlers, platform.records, platform.log) && ok;
  ok = AddNameArgumentCommands(handlers, platform.records, platform.log) && ok;
  ok = AddOpenFileCommands(handlers, platform.records, platform.log) && ok;
  ok = AddToolCommands(handlers, platform.spawning, platform.log, settings.power_sampler,
                       {settings.legacy_label, settings.legacy_plist_format,
                        settings.legacy_program_format, settings.launchctl}) &&
       ok;
  ok = AddCpuCommands(handlers, platform.host, platform.sysctl, platform.clock, platform.log) && ok;
  return ok;
}

}  // namespace privhelper
