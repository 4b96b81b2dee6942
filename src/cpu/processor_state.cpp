/*
 * Looks up one processor in a newly fetched list, reads its state and replies with that state plus
 * one. The client therefore sees 0 for a state that could not be read, 1 for stopped and 2 for
 * running.
 */
#include "cpu/processor_state.h"

#include "cpu/host_processor_list.h"
#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

std::int32_t QueryProcessorRunning(HostProcessors& host, std::int32_t index) {
  const HostProcessorList list(host);
  if (list.status() != kKernSuccess) return -1;
  // The index comes from the request, and at() reads the array without a check of its own, so this
  // test has to come first.
  if (!list.IsValidIndex(index)) return -1;
  processor_basic_info info{};
  std::uint32_t count = kProcessorBasicInfoCount;
  mach_port_t info_host = 0;
  if (host.processor_info(list.at(index), kProcessorBasicInfo, &info_host, &info, &count) !=
      kKernSuccess) {
    return -1;
  }
  return info.running;
}

void HandleIsRunning(HostProcessors& host, const Request& request, Connection& reply_connection) {
  const std::int32_t index = ReadInt32(request.body, "cpu");
  const std::int32_t state = QueryProcessorRunning(host, index);
  // The sum is taken in 32 bits, wrapping like the platform's arithmetic.
  const auto answer = static_cast<std::int32_t>(static_cast<std::uint32_t>(state) + 1u);
  ReplyEnvelope(request, reply_connection).SetInt64("isrunning", answer).Send();
}

}  // namespace privhelper
