// "isrunning": whether one logical processor runs.
#pragma once

#include <cstdint>

#include "platform/host_processors.h"
#include "platform/messaging.h"

namespace privhelper {

// -1 when the state cannot be read (no list, an index outside it, a refused read),
// 0 stopped, 1 running.
std::int32_t QueryProcessorRunning(HostProcessors& host, std::int32_t index);

void HandleIsRunning(HostProcessors& host, const Request& request, Connection& reply_connection);

}  // namespace privhelper
