// "setcpucount": brings the number of running logical processors to a requested count
// by walking the processor list in a fixed order.
#pragma once

#include <cstdint>

#include "cpu/host_processor_list.h"
#include "platform/clock.h"
#include "platform/host_processors.h"
#include "platform/messaging.h"
#include "platform/sysctl.h"

namespace privhelper {

inline constexpr int kStateAttempts = 10;
inline constexpr std::uint32_t kStateRetryPauseMicroseconds = 10000;

// True only when "hw.cputhreadtype" reads as exactly 1.
bool HasHyperThreading(Sysctl& sysctl);

// Brings the processor at `index` into the asked state. Gives 1 when it counts as
// running afterwards, 0 when not; an unreadable processor is left alone and gives 0.
std::int32_t SetProcessorState(const HostProcessorList& list, std::int64_t index, bool stop,
                               Clock& clock);

// 0 when the walk was made, otherwise the status that refused the processor list.
std::int32_t CoreCountAdjuster(HostProcessors& host, Sysctl& sysctl, Clock& clock,
                               std::int32_t requested, std::int32_t hyper,
                               std::int32_t prefer_phys);

void HandleSetCpuCount(HostProcessors& host, Sysctl& sysctl, Clock& clock, const Request& request,
                       Connection& reply_connection);

}  // namespace privhelper
