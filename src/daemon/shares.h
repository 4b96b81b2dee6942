// The daemon's shares as it was built: for each bounded resource, one user's share,
// everyone's total and what the users leave to root, so that root's own client is
// served whatever the others hold (docs/security.md, "Shares"). Read by main and by
// the test that holds these figures to that promise.
#pragma once

#include <chrono>
#include <cstdint>

#include "accounting/connection_gate.h"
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

}  // namespace privhelper::built
