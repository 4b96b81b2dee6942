// The real command table over fakes: every command reachable by its key, as the
// daemon wires it.
#pragma once

#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "fakes/fake_child_processes.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_daemon_status.h"
#include "fakes/fake_files_shell.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_process_records.h"
#include "fakes/fake_signal_masks.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper::testing {

struct FakeCommandPlatform {
  FakeLog log;
  FakeProcessControl process;
  FakeProcessRecords records;
  SpawnCalls spawn_calls;
  FakeChildProcesses children{spawn_calls};
  FakeSignalMasks masks{spawn_calls};
  FakeFilesAndShell files{spawn_calls};
  FakeHostProcessors host;
  FakeSysctl sysctl;
  FakeClock clock;
  ToolRuns tool_runs{children, {}};
  FakeDaemonStatus status;
  CommandPlatform platform{log, process, records, children, masks, files, host, sysctl, clock, tool_runs, status};
  CommandSettings settings{"/usr/bin/sampler",
                           {"org.test.legacy", "/L/%s.plist", "/P/%s", "/bin/launchctl"}};
  std::vector<Command> table = MakeCommandTable(platform, settings);

  // The handler of `key`, or nullptr.
  const CommandHandler* Find(std::string_view key) const {
    for (const Command& command : table) {
      if (command.key == key) return command.handler ? &command.handler : nullptr;
    }
    return nullptr;
  }
};

}  // namespace privhelper::testing
