/*
 * Turns configured bounds into accounting limits and admits connections by charging against them.
 * SetConnectionLimits writes a limit for each resource a connection uses; it must run before the
 * first charge, because charging reads the limits without a lock. Admit then looks the uid's user
 * up once and charges the connection place before the pending one. The ticket it returns owns both
 * charges, so dropping the ticket frees the places.
 */
#include "accounting/connection_gate.h"

#include <algorithm>

namespace privhelper::accounting {
namespace {

// Zero means opposite things in the two helpers: here 0 or less lifts the bound, while Count makes
// it a limit of 0, which refuses everyone held to it.
std::uint64_t BoundOrUnlimited(int bound) {
  return bound > 0 ? static_cast<std::uint64_t>(bound) : kUnlimited;
}

std::uint64_t Count(int count) { return static_cast<std::uint64_t>(std::max(count, 0)); }

// Bytes and descriptors: root is held to the total alone, and the users together
// stop short of its reserve, whatever root itself holds.
Limit ShareLimit(const Share& share) {
  return {.total = share.total > 0 ? share.total : kUnlimited,
          .per_user = share.per_user > 0 ? share.per_user : kUnlimited,
          .root_reserve = share.root_reserve,
          .root_per_user = false,
          .reserve_counts_root = false};
}

}  // namespace

void SetConnectionLimits(UserAccounting& accounting, const ConnectionLimits& bounds) {
  // With 100 connections and 10 reserved, users are refused once everyone's connections, root's
  // included, reach 90; root may go on to 100.
  accounting.SetLimit(Resource::kConnections, {.total = Count(bounds.connections),
                                               .per_user = BoundOrUnlimited(bounds.per_uid_connections),
                                               .root_reserve = Count(bounds.root_reserved),
                                               .root_per_user = false,
                                               .reserve_counts_root = true});
  accounting.SetLimit(Resource::kPending, {.total = Count(bounds.pending),
                                           .per_user = BoundOrUnlimited(bounds.per_uid_pending),
                                           .root_reserve = Count(bounds.root_pending),
                                           .root_per_user = false,
                                           .reserve_counts_root = false,
                                           .root_unbounded = true});
  accounting.SetLimit(Resource::kReplyBytes, ShareLimit(bounds.reply_bytes));
  accounting.SetLimit(Resource::kRequestBytes, ShareLimit(bounds.request_bytes));
  accounting.SetLimit(Resource::kKeptDescriptors, ShareLimit(bounds.kept_descriptors));
}

std::optional<ConnectionTicket> ConnectionGate::Admit(std::uint32_t uid, bool pending) {
  const std::shared_ptr<User> user = accounting_.UserOf(uid);
  auto connection = accounting_.TryCharge(user, Resource::kConnections, 1);
  if (!connection) return std::nullopt;
  if (!pending) return ConnectionTicket(std::move(*connection), Charge());
  auto place = accounting_.TryCharge(user, Resource::kPending, 1);
  // Returning here destroys `connection`, which gives back the place just taken.
  if (!place) return std::nullopt;
  return ConnectionTicket(std::move(*connection), std::move(*place));
}

}  // namespace privhelper::accounting
