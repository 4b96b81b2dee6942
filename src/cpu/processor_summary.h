// "requestcpuinfo": the host's four processor counts.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/host_processors.h"
#include "platform/messaging.h"

namespace privhelper {

// In the order the entries are put into the reply's dictionary.
inline constexpr std::array<std::string_view, 4> kSummaryKeys = {
    "logical_cpu_max", "physical_cpu_max", "logical_cpu", "physical_cpu"};

// The four counts in the order of kSummaryKeys; all 0 unless both host calls succeed.
std::array<std::int32_t, 4> ProcessorSummary(HostProcessors& host);

void HandleRequestCpuInfo(HostProcessors& host, const Request& request,
                          Connection& reply_connection);

}  // namespace privhelper
