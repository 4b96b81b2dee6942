// A DaemonStatus whose answers the test sets.
#pragma once

#include <vector>

#include "platform/daemon_status.h"

namespace privhelper::testing {

struct FakeDaemonStatus final : DaemonStatus {
  std::vector<ConnectionStatus> connections;
  std::vector<ShareStatus> shares;
  std::uint64_t users_held = 0;
  std::vector<PolicyFileStatus> files;
  StatusSummary summary;

  std::vector<ConnectionStatus> Connections() override { return connections; }
  std::vector<ShareStatus> Shares() override { return shares; }
  std::uint64_t UsersHeld() override { return users_held; }
  std::vector<PolicyFileStatus> PolicyFiles() override { return files; }
  StatusSummary Summary() override { return summary; }
};

}  // namespace privhelper::testing
