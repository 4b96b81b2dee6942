// The daemon's shares as it was built: for each bounded resource, one user's share,
// everyone's total and what the users leave to root, so that root's own client is
// served whatever the others hold (docs/security.md, "Shares"); and the kept
// descriptors' budget over that accounting. Read by main and by the test that holds
// these figures to that promise.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "accounting/connection_gate.h"
#include "accounting/user_accounting.h"
#include "inspect/kept_processes.h"
#include "privhelper_settings.h"
#include "tools/tool_runs.h"

namespace privhelper::built {

inline constexpr std::uint64_t kMib = 1024 * 1024;

// `kept_descriptors` is the process records' budget, which the descriptor limit sets
// at start: a quarter of it is one user's share, another quarter root's.
inline accounting::ConnectionLimits ConnectionShares(std::uint64_t kept_descriptors) {
  namespace config = settings;
  return {.connections = config::MaxConnections,
          .pending = config::MaxPendingPeers,
          .per_uid_connections = config::MaxConnectionsPerUid,
          .per_uid_pending = config::MaxPendingPerUid,
          .root_reserved = config::RootReservedConnections,
          .root_pending = config::RootReservedPending,
          .send_deadline = std::chrono::milliseconds(config::SendDeadlineMs),
          .idle_deadline = std::chrono::seconds(config::IdleDeadlineS),
          .reply_bytes = {.total = kMib * config::ReplyBytesBudgetMib,
                          .per_user = kMib * config::ReplyBytesPerUidMib,
                          .root_reserve = kMib * config::RootReservedReplyMib},
          .request_bytes = {.total = kMib * config::RequestBytesBudgetMib,
                            .per_user = kMib * config::RequestBytesPerUidMib,
                            .root_reserve = kMib * config::RootReservedRequestMib},
          .kept_descriptors = {.total = kept_descriptors,
                               .per_user = kept_descriptors / 4,
                               .root_reserve = kept_descriptors / 4}};
}

inline ToolRunLimits ToolRunShares() {
  return {.per_uid = settings::ToolRunsPerUid, .total = settings::ToolRuns};
}

// The connections' kept descriptors charged to the user accounting: each user held to
// its share, the users together leaving root its reserve.
class AccountedKeptBudget final : public inspect::KeptBudget {
 public:
  explicit AccountedKeptBudget(accounting::UserAccounting& accounting) : accounting_(accounting) {}

  bool TryCharge(std::uint32_t uid, int count) override {
    if (count < 0) return false;
    std::lock_guard hold(lock_);
    const auto at = held_.find(uid);
    if (at != held_.end()) return at->second.TryGrow(static_cast<std::uint64_t>(count));
    auto charge = accounting_.TryCharge(accounting_.UserOf(uid), accounting::Resource::kKeptDescriptors,
                                        static_cast<std::uint64_t>(count));
    if (!charge) return false;
    held_.emplace(uid, std::move(*charge));
    return true;
  }

  void Release(std::uint32_t uid, int count) override {
    if (count < 0) return;
    std::lock_guard hold(lock_);
    const auto at = held_.find(uid);
    if (at == held_.end()) return;
    at->second.Shrink(static_cast<std::uint64_t>(count));
    if (at->second.amount() == 0) held_.erase(at);
  }

 private:
  accounting::UserAccounting& accounting_;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, accounting::Charge> held_;  // guarded by lock_
};

}  // namespace privhelper::built
