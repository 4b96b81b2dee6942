// The accepting thread's bounds on connections, over the user accounting: how many are
// open, how many are still being judged, each user's share of both and the room kept
// for root; and the bounds each connection is held to once it is served: its deadlines
// and its user's share of reply bytes, request bytes and kept descriptors.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "accounting/user_accounting.h"

namespace privhelper::accounting {

// The share of a resource that users other than root are held to: each one's, and
// what all of them together leave to root. 0: no such bound.
struct Share {
  std::uint64_t total = 0;
  std::uint64_t per_user = 0;
  std::uint64_t root_reserve = 0;
};

// A connection over a bound costs one accept and one close.
struct ConnectionLimits {
  // Connections open at once, whether served or still being judged.
  int connections = 0;
  // Of those, peers whose ids hold while an exe or sha256 clause is still checked. A
  // peer that finds none free is closed at once: the accepting thread never waits.
  int pending = 0;
  // Fair shares: one user's connections, open and being judged, whatever their number
  // of processes, and the connections kept for root alone. Root is not held to the
  // per-user bounds. 0: no such bound.
  int per_uid_connections = 0;
  int per_uid_pending = 0;
  int root_reserved = 0;
  // Of `pending`, the places the users leave to root: its built-in requirement names an
  // executable, so root's own client is judged as pending too. Root is held to its
  // connections alone: a burst of its own clients is judged at once, never refused for
  // want of a pending place.
  int root_pending = 0;
  // A send that makes no progress for this long, and a peer that sends nothing for
  // this long while the connection waits for it, end the connection. 0: no deadline.
  std::chrono::milliseconds send_deadline{0};
  std::chrono::milliseconds idle_deadline{0};
  // Encoded reply bytes in flight; a reply that would pass its user's share or the
  // total ends its connection instead.
  Share reply_bytes;
  // Request bytes held while they are decoded, and process descriptors kept between
  // requests: charged by the frame reader and the process records.
  Share request_bytes;
  Share kept_descriptors;
};

// The accounting's limits for the resources these bounds describe.
void SetConnectionLimits(UserAccounting& accounting, const ConnectionLimits& limits);
class ConnectionGate;

// What one connection holds: its place, and while it is judged its pending place.
class ConnectionTicket {
 public:
  ConnectionTicket(ConnectionTicket&&) noexcept = default;
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ~ConnectionTicket() { EndPending(); }

  const std::shared_ptr<User>& user() const { return connection_.user(); }
  bool pending() const { return pending_.amount() > 0; }
  // Judged: the pending place goes.
  void EndPending() { pending_.Release(); }

 private:
  friend class ConnectionGate;
  ConnectionTicket(Charge connection, Charge pending)
      : connection_(std::move(connection)), pending_(std::move(pending)) {}
  Charge connection_;
  Charge pending_;
};

class ConnectionGate {
 public:
  explicit ConnectionGate(UserAccounting& accounting) : accounting_(accounting) {}

  // On the accepting thread: a place for a connection of `uid` (and a pending place
  // when it is still to be judged), or nothing past a bound, at once. Waiting here
  // would let peers that are slow to judge stall every other client, root's too.
  std::optional<ConnectionTicket> Admit(std::uint32_t uid, bool pending);

  UserAccounting& accounting() { return accounting_; }

 private:
  UserAccounting& accounting_;
};

}  // namespace privhelper::accounting
