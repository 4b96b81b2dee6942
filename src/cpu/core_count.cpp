/*
 * Chooses, processor by processor, whether to start or stop it, and answers "OK" or "FAIL".
 * CoreCountAdjuster fixes the order and compares the total so far with the request;
 * SetProcessorState carries out the choice and returns the 1 or 0 to add to that total. An
 * unreadable processor adds nothing, so a later one can take its place.
 */
#include "cpu/core_count.h"

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

bool HasHyperThreading(Sysctl& sysctl) {
  std::int32_t thread_type = 0;
  std::size_t size = sizeof thread_type;
  // A failed read counts as no hyper-threading.
  return sysctl.sysctlbyname("hw.cputhreadtype", &thread_type, &size, nullptr, 0) == 0 &&
         thread_type == 1;
}

std::int32_t SetProcessorState(const HostProcessorList& list, std::int64_t index, bool stop,
                               Clock& clock) {
  if (!list.IsValidIndex(index)) return 0;
  HostProcessors& host = list.host();
  const processor_t processor = list.at(index);
  processor_basic_info info{};
  std::uint32_t count = kProcessorBasicInfoCount;
  mach_port_t info_host = 0;
  if (host.processor_info(processor, kProcessorBasicInfo, &info_host, &info, &count) !=
      kKernSuccess) {
    return 0;
  }
  const bool running = info.running != 0;
  // True when the processor is already in the asked state, since `stop` is the opposite of
  // running; nothing is called then.
  if (running != stop) return running ? 1 : 0;
  // Each refused attempt is followed by a pause, so a processor that refuses all ten holds up the
  // walk for about 100 ms.
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    const kern_return_t status =
        stop ? host.processor_exit(processor) : host.processor_start(processor);
    if (status == kKernSuccess) break;
    clock.usleep(kStateRetryPauseMicroseconds);
  }
  // Counted as asked, whatever the attempts gave.
  return stop ? 0 : 1;
}

std::int32_t CoreCountAdjuster(HostProcessors& host, Sysctl& sysctl, Clock& clock,
                               std::int32_t requested, std::int32_t hyper,
                               std::int32_t prefer_phys) {
  const HostProcessorList list(host);
  if (list.status() != kKernSuccess) return list.status();
  const bool hyper_threading = HasHyperThreading(sysctl);
  const std::int64_t count = list.count();

  // Processor 0 is never visited and always counts.
  std::int32_t running = 1;
  const auto visit = [&](std::int64_t index, bool stop) {
    running += SetProcessorState(list, index, stop, clock);
  };

  // Even indexes are served first, as the first threads of their cores. With 8 processors and 3
  // requested, 2 and 4 bring the total to 3, then 6 and all the odd ones are stopped. A request of
  // 1 or less stops everything but processor 0.
  if (prefer_phys != 0 && hyper_threading) {
    for (std::int64_t index = 2; index < count; index += 2) visit(index, running >= requested);
    for (std::int64_t index = 1; index < count; index += 2) {
      visit(index, hyper == 0 || running >= requested);
    }
  } else {
    for (std::int64_t index = 1; index < count; ++index) {
      // This can end below the request: with 4 processors, 4 requested and `hyper` 0, only 0 and 2
      // are left to run.
      const bool second_thread_refused = index % 2 == 1 && hyper_threading && hyper == 0;
      visit(index, second_thread_refused || running >= requested);
    }
  }
  return 0;
}

void HandleSetCpuCount(HostProcessors& host, Sysctl& sysctl, Clock& clock, const Request& request,
                       Connection& reply_connection) {
  const std::int32_t requested = ReadInt32(request.body, "count");
  const std::int32_t hyper = ReadInt32(request.body, "hyper");
  const std::int32_t prefer_phys = ReadInt32(request.body, "prefer_phys");
  const std::int32_t status = CoreCountAdjuster(host, sysctl, clock, requested, hyper, prefer_phys);
  // "FAIL" means that the processor list was refused; individual processors that would not change
  // state still give "OK".
  ReplyEnvelope(request, reply_connection).SetString("setcpu", status == 0 ? "OK" : "FAIL").Send();
}

}  // namespace privhelper
