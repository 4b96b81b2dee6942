// How many programs the tool commands run at once, per user and in all. Every tool run
// is a root process a client starts; without a bound one local user could keep as many
// alive as the pids limit allows and starve everyone, root's own client included. The
// runs are charged to the daemon's user accounting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "accounting/user_accounting.h"
#include "platform/child_processes.h"

namespace privhelper {

struct ToolRunLimits {
  // One user's runs in flight, root's too.
  int per_uid = 4;
  // Everyone's; `per_uid` of them are kept for root, so users together get the rest.
  int total = 16;
};

// The accounting's limit for tool runs that these bounds describe.
accounting::Limit ToolRunLimit(const ToolRunLimits& limits);

class ToolRuns {
 public:
  // A taken run, given back when it is destroyed unless a running child holds it.
  class Slot {
   public:
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;

   private:
    friend class ToolRuns;
    explicit Slot(accounting::Charge charge) : charge_(std::move(charge)) {}
    accounting::Charge charge_;
  };

  // `children` tells when a child holding a run has been collected. The runs are
  // charged to `accounting`, whose tool-run limit is set by whoever made it.
  ToolRuns(ChildProcesses& children, accounting::UserAccounting& accounting)
      : children_(children), accounting_(accounting) {}
  // With an accounting of its own, bounded by `limits`.
  ToolRuns(ChildProcesses& children, ToolRunLimits limits);
  ToolRuns(const ToolRuns&) = delete;
  ToolRuns& operator=(const ToolRuns&) = delete;

  // A run for `uid`, or none while it or everyone is at the bound.
  std::optional<Slot> Take(std::uint32_t uid);
  // The run stays taken until the child `pid` has ended and been collected. For a
  // program the command does not wait for.
  void HoldWhileRunning(Slot slot, int pid);
  // Runs in flight for `uid`, and for everyone; children that ended are counted out.
  int InFlight(std::uint32_t uid);
  int InFlight();

 private:
  struct Running {
    accounting::Charge charge;
    int pid;
  };
  void ForgetEndedLocked();

  ChildProcesses& children_;
  std::unique_ptr<accounting::UserAccounting> own_;
  accounting::UserAccounting& accounting_;
  std::mutex lock_;
  std::vector<Running> running_;
};

}  // namespace privhelper
