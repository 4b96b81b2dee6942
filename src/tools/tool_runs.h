// How many programs the tool commands run at once, per user and in all. Every tool run
// is a root process a client starts; without a bound one local user could keep as many
// alive as the pids limit allows and starve everyone, root's own client included.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/child_processes.h"

namespace privhelper {

struct ToolRunLimits {
  // One user's runs in flight, root's too.
  int per_uid = 4;
  // Everyone's; `per_uid` of them are kept for root, so users together get the rest.
  int total = 16;
};

class ToolRuns {
 public:
  // A taken run, given back when it is destroyed unless a running child holds it.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : runs_(other.runs_), uid_(other.uid_) { other.runs_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        GiveBack();
        runs_ = other.runs_;
        uid_ = other.uid_;
        other.runs_ = nullptr;
      }
      return *this;
    }
    ~Slot() { GiveBack(); }

   private:
    friend class ToolRuns;
    Slot(ToolRuns* runs, std::uint32_t uid) : runs_(runs), uid_(uid) {}
    void GiveBack() {
      if (runs_ != nullptr) runs_->Release(uid_);
      runs_ = nullptr;
    }
    ToolRuns* runs_;
    std::uint32_t uid_;
  };

  // `children` tells when a child holding a run has been collected.
  ToolRuns(ChildProcesses& children, ToolRunLimits limits) : children_(children), limits_(limits) {}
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
    std::uint32_t uid;
    int pid;
  };
  void Release(std::uint32_t uid);
  void ReleaseLocked(std::uint32_t uid);
  void ForgetEndedLocked();

  ChildProcesses& children_;
  const ToolRunLimits limits_;
  std::mutex lock_;
  std::map<std::uint32_t, int> per_uid_;
  int total_ = 0;
  std::vector<Running> running_;
};

}  // namespace privhelper
