/*
 * Registers the four processor commands, each as a small function that refers to the platform
 * objects it needs, so those objects must outlive the handlers. The result is true only when all
 * four were added.
 */
#include "cpu/cpu_commands.h"

#include "cpu/core_count.h"
#include "cpu/processor_state.h"
#include "cpu/processor_summary.h"
#include "cpu/throttle.h"

namespace privhelper {

bool AddCpuCommands(CommandHandlers& handlers, HostProcessors& host, Sysctl& sysctl, Clock& clock,
                    SystemLog& log) {
  bool ok = handlers.Add("isrunning", [&host](const Request& request, Connection& remote) {
    HandleIsRunning(host, request, remote);
  });
  // Add stands before `&& ok` so that it runs even after an earlier failure; the other way round,
  // one refused command would keep the later ones from being added.
  ok = handlers.Add("setcpucount", [&host, &sysctl, &clock](const Request& request,
                                                            Connection& remote) {
    HandleSetCpuCount(host, sysctl, clock, request, remote);
  }) && ok;
  ok = handlers.Add("requestcpuinfo", [&host](const Request& request, Connection& remote) {
    HandleRequestCpuInfo(host, request, remote);
  }) && ok;
  ok = handlers.Add("throttle", [&sysctl, &log](const Request& request, Connection& remote) {
    HandleThrottle(sysctl, log, request, remote);
  }) && ok;
  return ok;
}

}  // namespace privhelper
