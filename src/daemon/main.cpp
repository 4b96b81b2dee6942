// privhelperd: the privileged helper daemon. The one file that names both the core and
// the Linux layer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/linux/messaging_linux.h"
#include "platform/linux/process_control_linux.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/system_log_linux.h"
#include "privhelper_settings.h"
#include "service/all_commands.h"
#include "service/peer_registry.h"
#include "service/service_main.h"

int main(int argc, char** argv) {
  using namespace privhelper;
  namespace config = privhelper::settings;

  linux_platform::IgnoreSigpipe();

  // These live in main's frame, which exit() never unwinds: handlers still running on
  // peer threads while the process exits find them intact.
  linux_platform::SyslogLog log(config::LogStderr);
  linux_platform::LinuxRuntime runtime;
  linux_platform::LinuxProcessControl process;
  linux_platform::LinuxMessagingService messaging{std::string(config::SocketDir),
                                                 std::string(config::ClientCodeRequirement), log};

  const ServiceSettings service_settings{std::string(config::HelperServiceName),
                                         std::string(config::ClientCodeRequirement),
                                         std::string(config::LegacyHelperLabel)};

  CommandHandlers handlers;
  CommandPlatform command_platform{log, process};
  const CommandSettings command_settings{std::string(config::LegacyHelperLabel)};
  if (!AddAllCommands(handlers, command_platform, command_settings)) {
    std::fputs("privhelperd: a command handler was refused; this build is broken\n", stderr);
    std::abort();
  }

  PeerRegistry& registry = ProcessRegistry(service_settings.service_name, log, runtime);
  ServicePlatform platform{messaging, runtime, process, log};
  return ServiceMain(argc, argv, service_settings, platform, registry, handlers);
}
