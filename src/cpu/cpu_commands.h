// The processor and switch commands: "isrunning", "setcpucount", "requestcpuinfo",
// "throttle".
#pragma once

#include "platform/clock.h"
#include "platform/host_processors.h"
#include "platform/sysctl.h"
#include "platform/system_log.h"
#include "service/command_handlers.h"

namespace privhelper {

[[nodiscard]] bool AddCpuCommands(CommandHandlers& handlers, HostProcessors& host, Sysctl& sysctl,
                                  Clock& clock, SystemLog& log);

}  // namespace privhelper
