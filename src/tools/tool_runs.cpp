#include "tools/tool_runs.h"

#include <algorithm>

namespace privhelper {

std::optional<ToolRuns::Slot> ToolRuns::Take(std::uint32_t uid) {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  const int own = per_uid_.count(uid) != 0 ? per_uid_[uid] : 0;
  if (own >= limits_.per_uid) return std::nullopt;
  if (uid != 0) {
    const int root = per_uid_.count(0) != 0 ? per_uid_[0] : 0;
    if (total_ - root >= limits_.total - limits_.per_uid) return std::nullopt;
  } else if (total_ >= limits_.total) {
    return std::nullopt;
  }
  ++per_uid_[uid];
  ++total_;
  return Slot(this, uid);
}

void ToolRuns::HoldWhileRunning(Slot slot, int pid) {
  std::lock_guard hold(lock_);
  running_.push_back({slot.uid_, pid});
  slot.runs_ = nullptr;
}

int ToolRuns::InFlight(std::uint32_t uid) {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  return per_uid_.count(uid) != 0 ? per_uid_[uid] : 0;
}

int ToolRuns::InFlight() {
  std::lock_guard hold(lock_);
  ForgetEndedLocked();
  return total_;
}

void ToolRuns::Release(std::uint32_t uid) {
  std::lock_guard hold(lock_);
  ReleaseLocked(uid);
}

void ToolRuns::ReleaseLocked(std::uint32_t uid) {
  const auto it = per_uid_.find(uid);
  if (it == per_uid_.end()) return;
  if (--it->second <= 0) per_uid_.erase(it);
  --total_;
}

void ToolRuns::ForgetEndedLocked() {
  // At most `total` children, asked about by pid: no descriptor is held for them, and
  // the reaper, a signal handler, needs to tell nobody. A pid the kernel gave again
  // is a child of ours only if it is another tool run, which holds its own run.
  const auto ended = std::remove_if(running_.begin(), running_.end(), [this](const Running& running) {
    if (children_.waitid(P_PID_IDTYPE, running.pid, kChildStillOursOptions) == 0) return false;
    ReleaseLocked(running.uid);
    return true;
  });
  running_.erase(ended, running_.end());
}

}  // namespace privhelper
