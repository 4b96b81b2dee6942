// privhelperd: the privileged helper daemon. The one file that names both the core and
// the Linux layer.
#include <string>
#include <vector>

#include "platform/linux/child_processes_linux.h"
#include "platform/linux/clock_linux.h"
#include "platform/linux/files_shell_linux.h"
#include "platform/linux/host_processors_linux.h"
#include "platform/linux/messaging_linux.h"
#include "platform/linux/process_control_linux.h"
#include "platform/linux/process_records_linux.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/signal_masks_linux.h"
#include "platform/linux/sysctl_linux.h"
#include "platform/linux/system_log_linux.h"
#include "commands/command_table.h"
#include "privhelper_settings.h"
#include "service/peer_registry.h"
#include "service/service_main.h"

// Builds the Linux implementation of each platform interface, groups them into one bundle for the
// command table and another for the service, then hands both to ServiceMain, whose result becomes
// the exit status. The log and the process control are shared by the two bundles.
int main(int argc, char** argv) {
  using namespace privhelper;
  namespace config = privhelper::settings;

  // With SIGPIPE at its default action, a single write to a pipe or socket whose reader has gone
  // would end the whole daemon. Ignored, the write fails with EPIPE instead.
  linux_platform::IgnoreSigpipe();
  // Descriptors that were open when the daemon started would otherwise pass through exec into the
  // programs it runs.
  linux_platform::MarkInheritedDescriptorsCloseOnExec();

  // These live in main's frame, which exit() never unwinds: handlers still running on
  // peer threads while the process exits find them intact.
  linux_platform::SyslogLog log(config::LogStderr);
  linux_platform::LinuxRuntime runtime;
  linux_platform::LinuxProcessControl process;
  linux_platform::LinuxProcessRecords records{"/proc"};
  linux_platform::LinuxChildProcesses children;
  linux_platform::LinuxSignalMasks masks;
  linux_platform::LinuxFilesAndShell files;
  linux_platform::LinuxHostProcessors host("/sys");
  // Must follow the host object, whose topology supplies the thread type.
  linux_platform::LinuxSysctl sysctl("/proc", host.topology().thread_type);
  linux_platform::LinuxClock clock;
  linux_platform::LinuxMessagingService messaging{
      std::string(config::SocketDir), config::ClientCodeRequirement, log,
      {config::MaxConnections, config::MaxPendingPeers}};

  const ServiceSettings service_settings{std::string(config::HelperServiceName)};

  const CommandSettings command_settings{
      std::string(config::PowerSampler),
      {std::string(config::LegacyHelperLabel), std::string(config::LegacyPlistFormat),
       std::string(config::LegacyProgramFormat), std::string(config::Launchctl)}};
  const CommandPlatform command_platform{log,   process, records, children, masks,
                                         files, host,    sysctl,  clock};
  const std::vector<Command> commands = MakeCommandTable(command_platform, command_settings);

  // Held by reference, so main does not own the registry. It receives the log and runtime declared
  // above, which therefore have to exist first.
  PeerRegistry& registry = ProcessRegistry(service_settings.service_name, log, runtime);
  ServicePlatform platform{messaging, runtime, process, log};
  return ServiceMain(argc, argv, service_settings, platform, registry, commands);
}
