/*
 * Connects three request names to the code that serves them: each stored lambda passes its request
 * and connection on when it runs.
 */
#include "tools/tool_commands.h"

#include "tools/boot_script.h"
#include "tools/power_sampler.h"

namespace privhelper {

bool AddToolCommands(CommandHandlers& handlers, Spawning& spawning, SystemLog& log,
                     const std::string& sampler_path, const LegacyHelperSettings& legacy) {
  // The && chain stops at the first Add that returns false, so later names are then not tried, and
  // names already added are not removed here.
  return handlers.Add("deletehelper",
                      [&spawning, legacy](const Request& request, Connection& remote) {
                        (void)RemoveLegacyHelper(remote, request, legacy, spawning);
                      }) &&
         handlers.Add("powermetrics",
                      [&spawning, sampler_path](const Request& request, Connection& remote) {
                        PowerSampler(spawning, sampler_path, request, remote);
                      }) &&
         handlers.Add("applyboot", [&spawning, &log](const Request& request, Connection& remote) {
           BootScriptRunner(spawning, log, request, remote);
         });
}

}  // namespace privhelper
