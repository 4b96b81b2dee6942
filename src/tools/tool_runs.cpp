#include "tools/tool_runs.h"

#include <algorithm>

namespace privhelper {
namespace {

std::unique_ptr<accounting::UserAccounting> AccountingFor(const ToolRunLimits& limits) {
  auto made = std::make_unique<accounting::UserAccounting>();
  made->SetLimit(accounting::Resource::kToolRuns, ToolRunLimit(limits));
  return made;
}

}  // namespace

accounting::Limit ToolRunLimit(const ToolRunLimits& limits) {
  return {.total = static_cast<std::uint64_t>(std::max(limits.total, 0)),
          .per_user = static_cast<std::uint64_t>(std::max(limits.per_uid, 0)),
          .root_reserve = static_cast<std::uint64_t>(std::max(limits.per_uid, 0)),
          .root_per_user = true,
          .reserve_counts_root = false};
}

ToolRuns::ToolRuns(ChildProcesses& children, ToolRunLimits limits)
    : children_(children), own_(AccountingFor(limits)), accounting_(*own_) {}

std::optional<ToolRuns::Slot> ToolRuns::Take(std::uint32_t uid) {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  auto charge = accounting_.TryCharge(accounting_.UserOf(uid), accounting::Resource::kToolRuns, 1);
  if (!charge) return std::nullopt;
  return Slot(std::move(*charge));
}

void ToolRuns::HoldWhileRunning(Slot slot, int pid) {
  std::lock_guard hold(lock_);
  running_.push_back({std::move(slot.charge_), pid});
}

int ToolRuns::InFlight(std::uint32_t uid) {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  return static_cast<int>(accounting_.InUse(uid, accounting::Resource::kToolRuns));
}

int ToolRuns::InFlight() {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  return static_cast<int>(accounting_.InUse(accounting::Resource::kToolRuns));
}

void ToolRuns::ForgetEndedLocked() {
  // At most `total` children, asked about by pid: no descriptor is held for them, and
  // the reaper, a signal handler, needs to tell nobody. A pid the kernel gave again
  // is a child of ours only if it is another tool run, which holds its own run.
  std::erase_if(running_, [this](const Running& running) {
    return children_.waitid(P_PID_IDTYPE, running.pid, kChildStillOursOptions) != 0;
  });
}

}  // namespace privhelper
