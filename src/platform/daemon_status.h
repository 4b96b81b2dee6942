// The daemon's own view of itself, as the messaging layer keeps it: what the "status"
// command answers and what the service manager's status line says.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace privhelper {

struct ConnectionStatus {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string executable;   // as /proc said at admission: a hint
  std::string admitted_by;  // the rules that admitted it: "built-in", a file's path
  std::string grant;        // what it may use now: "all", "read quit", ...
  std::string polkit;       // the part still to be asked of polkit; "" when none
  std::uint64_t served = 0;
  std::uint64_t denied = 0;
};

// One user accounting resource: everyone's use, the use of users other than root.
struct ShareStatus {
  std::string resource;  // "connections", "tool runs", ...
  std::uint64_t in_use = 0;
  std::uint64_t users_in_use = 0;
};

struct PolicyFileStatus {
  std::string path;
  std::string state;  // "ok: read quit, polkit", "masked", "admits nobody: line 3: ..."
};

struct StatusSummary {
  std::uint64_t clients = 0;
  std::uint64_t denials_last_minute = 0;
  std::uint64_t tool_runs = 0;
};

class DaemonStatus {
 public:
  virtual ~DaemonStatus() = default;
  virtual std::vector<ConnectionStatus> Connections() = 0;
  virtual std::vector<ShareStatus> Shares() = 0;
  // The users the accounting holds.
  virtual std::uint64_t UsersHeld() = 0;
  virtual std::vector<PolicyFileStatus> PolicyFiles() = 0;
  virtual StatusSummary Summary() = 0;
};

}  // namespace privhelper
