/*
 * Collects the host's processor counts and replies with them as a dictionary. A refused host call
 * is not reported as an error: the client then gets four zeros.
 */
#include "cpu/processor_summary.h"

#include "service/reply_envelope.h"

namespace privhelper {

std::array<std::int32_t, 4> ProcessorSummary(HostProcessors& host) {
  std::array<std::int32_t, 4> values{};
  const mach_port_t host_port = host.mach_host_self();
  char version[kKernelVersionSize] = {};
  if (host.host_kernel_version(host_port, version) != kKernSuccess) return values;
  host_basic_info info{};
  std::uint32_t count = kHostBasicInfoCount;
  if (host.host_info(host_port, kHostBasicInfo, &info, &count) != kKernSuccess) return values;
  // The order has to match kSummaryKeys, because the handler below pairs values and keys by
  // position alone.
  values = {info.logical_cpu_max, info.physical_cpu_max, info.logical_cpu, info.physical_cpu};
  return values;
}

void HandleRequestCpuInfo(HostProcessors& host, const Request& request,
                          Connection& reply_connection) {
  const std::array<std::int32_t, 4> values = ProcessorSummary(host);
  Dictionary cpuinfo;
  for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
    // Widened to 64 bits because DecodeProcessorCounts on the client side accepts only 64-bit
    // integers.
    cpuinfo.Append(std::string(kSummaryKeys[i]), static_cast<std::int64_t>(values[i]));
  }
  ReplyEnvelope(request, reply_connection).SetValue("cpuinfo", std::move(cpuinfo)).Send();
}

}  // namespace privhelper
