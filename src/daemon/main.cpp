// privhelperd: the privileged helper daemon. The one file that names both the core and
// the Linux layer.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_trail.h"
#include "platform/linux/audit_journal_linux.h"
#include "platform/linux/child_processes_linux.h"
#include "platform/linux/client_policy_reload.h"
#include "platform/linux/client_policy_report.h"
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
#include "status/status_command.h"
#include "commands/command_table.h"
#include "daemon/shares.h"
#include "privhelper_settings.h"
#include "service/peer_registry.h"
#include "service/service_main.h"

namespace {

// A connection's kept processes, told of its requests.
class KeptSession final : public privhelper::linux_platform::ConnectionSession {
 public:
  explicit KeptSession(std::unique_ptr<privhelper::linux_platform::LinuxProcessRecords::Session> session)
      : session_(std::move(session)) {}
  void BeginRequest() override { session_->BeginRequest(); }
  void EndRequest() override { session_->EndRequest(); }

 private:
  std::unique_ptr<privhelper::linux_platform::LinuxProcessRecords::Session> session_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace privhelper;
  namespace config = privhelper::settings;

  // --version alone prints the version and ends.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("privhelperd %s\n", std::string(config::Version).c_str());
    return 0;
  }

  // Options: where the client policy files are (privhelper-clients(5)), and how long a
  // polkit question may take.
  linux_platform::PolicyDirectories policy_dirs{std::string(config::VendorClientsDir),
                                                std::string(config::AdminClientsDir)};
  long polkit_timeout_ms = policy::kDefaultPolkitBound.count();
  // --check-clients [FILE...] and --show-clients, last: privhelperctl policy.
  enum class Report { kNone, kCheck, kShow } report = Report::kNone;
  std::vector<std::string> report_files;
  for (int i = 1; i < argc; ++i) {
    if (report == Report::kCheck) {
      report_files.emplace_back(argv[i]);
      continue;
    }
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view option) -> const char* {
      if (arg.substr(0, option.size()) != option || arg.size() == option.size() || arg[option.size()] != '=') {
        return nullptr;
      }
      return argv[i] + option.size() + 1;
    };
    if (const char* dir = value("--vendor-clients")) {
      policy_dirs.vendor = dir;
    } else if (const char* admin = value("--admin-clients")) {
      policy_dirs.admin = admin;
    } else if (std::string_view(argv[i]) == "--check-clients") {
      report = Report::kCheck;
    } else if (std::string_view(argv[i]) == "--show-clients") {
      report = Report::kShow;
    } else if (const char* ms = value("--polkit-timeout-ms")) {
      polkit_timeout_ms = std::strtol(ms, nullptr, 10);
      if (polkit_timeout_ms <= 0) polkit_timeout_ms = policy::kDefaultPolkitBound.count();
    } else {
      std::fprintf(stderr,
                   "usage: privhelperd [--vendor-clients=DIR] [--admin-clients=DIR] [--polkit-timeout-ms=N]\n"
                   "       [--show-clients | --check-clients [FILE...]]\n"
                   "       privhelperd --version\n");
      return 2;
    }
  }
  if (report == Report::kCheck) return linux_platform::CheckClientFiles(report_files, policy_dirs, stdout);
  if (report == Report::kShow) {
    return linux_platform::ShowClientPolicy(config::ClientCodeRequirement, policy_dirs, stdout);
  }

  linux_platform::HoldTermination();
  linux_platform::IgnoreSigpipe();
  linux_platform::TuneAllocator();
  linux_platform::MarkInheritedDescriptorsCloseOnExec();

  // These live in main's frame, which exit() never unwinds: handlers still running on
  // peer threads while the process exits find them intact.
  linux_platform::SyslogLog log(config::LogStderr);
  linux_platform::LinuxRuntime runtime;
  linux_platform::LinuxProcessControl process;
  // Both made once the accounting the kept descriptors are charged to exists; the
  // budget outlives the reader.
  std::optional<built::AccountedKeptBudget> kept_budget;
  std::optional<linux_platform::LinuxProcessRecords> records;
  linux_platform::LinuxChildProcesses children;
  linux_platform::LinuxSignalMasks masks;
  linux_platform::LinuxFilesAndShell files;
  linux_platform::LinuxHostProcessors host("/sys");
  linux_platform::LinuxSysctl sysctl("/proc", host.topology().thread_type);
  linux_platform::LinuxClock clock;
  linux_platform::LinuxMessagingService messaging{
      std::string(config::SocketDir), config::ClientCodeRequirement, log,
      built::ConnectionShares(static_cast<std::uint64_t>(linux_platform::LinuxProcessRecords::DefaultKeptDescriptors())),
      // Each connection's thread takes the daemon's nice value first; its session keeps
      // the processes it asks about, charged to its user, and each request is a span of
      // reads that answer for one process.
      {.on_thread_start = linux_platform::AdoptDaemonNice,
       .open_session = [&records](std::uint32_t uid) -> std::unique_ptr<linux_platform::ConnectionSession> {
         return std::make_unique<KeptSession>(records->OpenSession(uid));
       }}};
  kept_budget.emplace(messaging.accounting());
  records.emplace("/proc", *kept_budget);

  messaging.SetPolkitTimeout(std::chrono::milliseconds(polkit_timeout_ms));
  linux_platform::JournalAuditSink audit_sink(log);
  audit::Trail audit_trail(audit_sink, [](std::string_view key) {
    const auto set = policy::SetOfKey(key);
    return set ? policy::SetName(*set) : std::string_view();
  });
  messaging.SetAuditTrail(&audit_trail);
  linux_platform::PolicyReloader reloader(policy_dirs, messaging, log);
  if (!reloader.Start()) log.syslog(LOG_NOTICE_PRIORITY, "Client policy: SIGHUP cannot reload it.");

  const ServiceSettings service_settings{std::string(config::HelperServiceName)};

  const CommandSettings command_settings{
      std::string(config::PowerSampler),
      {std::string(config::LegacyHelperLabel), std::string(config::LegacyPlistFormat),
       std::string(config::LegacyProgramFormat), std::string(config::Launchctl)}};
  // Tool runs are charged to the same users as the connections.
  messaging.accounting().SetLimit(accounting::Resource::kToolRuns, ToolRunLimit(built::ToolRunShares()));
  ToolRuns tool_runs(children, messaging.accounting());
  const CommandPlatform command_platform{log,  process, *records, children, masks,    files,
                                          host, sysctl,  clock,   tool_runs, messaging};
  (void)messaging.StartStatusNotifier(&StatusLine);
  const std::vector<Command> commands = MakeCommandTable(command_platform, command_settings);

  PeerRegistry& registry = ProcessRegistry(service_settings.service_name, log, runtime);
  ServicePlatform platform{messaging, runtime, process, log};
  return ServiceMain(argc, argv, service_settings, platform, registry, commands);
}
