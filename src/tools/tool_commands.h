// Registers "deletehelper", "powermetrics" and "applyboot".
#pragma once

#include <string>

#include "platform/spawning.h"
#include "platform/system_log.h"
#include "service/command_handlers.h"
#include "tools/legacy_helper.h"

namespace privhelper {

// The handlers keep references to spawning and log, which must outlive them, but hold their own
// copies of sampler_path and legacy.
[[nodiscard]] bool AddToolCommands(CommandHandlers& handlers, Spawning& spawning, SystemLog& log,
                                   const std::string& sampler_path,
                                   const LegacyHelperSettings& legacy);

}  // namespace privhelper
