#include "accounting/connection_gate.h"

#include <algorithm>

namespace privhelper::accounting {
namespace {

std::uint64_t BoundOrUnlimited(int bound) {
  return bound > 0 ? static_cast<std::uint64_t>(bound) : kUnlimited;
}

std::uint64_t Count(int count) { return static_cast<std::uint64_t>(std::max(count, 0)); }

}  // namespace

void SetConnectionLimits(UserAccounting& accounting, const ConnectionLimits& bounds) {
  accounting.SetLimit(Resource::kConnections, {.total = Count(bounds.connections),
                                               .per_user = BoundOrUnlimited(bounds.per_uid_connections),
                                               .root_reserve = Count(bounds.root_reserved),
                                               .root_per_user = false,
                                               .reserve_counts_root = true});
  accounting.SetLimit(Resource::kPending, {.total = Count(bounds.pending),
                                           .per_user = BoundOrUnlimited(bounds.per_uid_pending),
                                           .root_reserve = 0,
                                           .root_per_user = false,
                                           .reserve_counts_root = false});
  if (bounds.reply_bytes_budget > 0) accounting.SetLimit(Resource::kReplyBytes, {.total = bounds.reply_bytes_budget});
}

void ConnectionTicket::EndPending() {
  if (!pending()) return;
  pending_.Release();
  gate_->PendingEnded();
}

std::optional<ConnectionTicket> ConnectionGate::Admit(std::uint32_t uid, bool pending) {
  const std::shared_ptr<User> user = accounting_.UserOf(uid);
  auto connection = accounting_.TryCharge(user, Resource::kConnections, 1);
  if (!connection) return std::nullopt;
  if (!pending) return ConnectionTicket(*this, std::move(*connection), Charge());
  Refusal why = Refusal::kNone;
  auto place = accounting_.TryCharge(user, Resource::kPending, 1, &why);
  if (!place && why == Refusal::kTotal) {
    // Only the accepting thread takes places: one given back here stays free.
    std::unique_lock hold(lock_);
    pending_ended_.wait_for(hold, pending_wait_, [&] {
      place = accounting_.TryCharge(user, Resource::kPending, 1);
      return place.has_value();
    });
  }
  if (!place) return std::nullopt;
  return ConnectionTicket(*this, std::move(*connection), std::move(*place));
}

void ConnectionGate::PendingEnded() {
  std::lock_guard hold(lock_);
  pending_ended_.notify_one();
}

}  // namespace privhelper::accounting
