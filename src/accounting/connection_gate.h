// The accepting thread's bounds on connections, over the user accounting: how many are
// open, how many are still being judged, each user's share of both and the room kept
// for root; and the bounds each connection is held to once it is served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "accounting/user_accounting.h"

namespace privhelper::accounting {

// A connection over a bound costs one accept and one close.
struct ConnectionLimits {
  // Connections open at once, whether served or still being judged.
  int connections = 0;
  // Of those, peers whose ids hold while an exe or sha256 clause is still checked.
  int pending = 0;
  // How long a peer whose ids hold waits at accept for a pending slot before it is
  // closed: a burst of legitimate clients larger than the bound is served in turn.
  std::chrono::milliseconds pending_wait{2000};
  // Fair shares: one user's connections, open and being judged, whatever their number
  // of processes, and the connections kept for root alone. Root is not held to the
  // per-user bounds. 0: no such bound.
  int per_uid_connections = 0;
  int per_uid_pending = 0;
  int root_reserved = 0;
  // A send that makes no progress for this long, and a peer that sends nothing for
  // this long while the connection waits for it, end the connection. 0: no deadline.
  std::chrono::milliseconds send_deadline{0};
  std::chrono::milliseconds idle_deadline{0};
  // Encoded reply bytes in flight across the daemon; a reply that would pass it ends
  // its connection instead. 0: no budget.
  std::size_t reply_bytes_budget = 0;
};

// The accounting's limits for connections, pending admissions and reply bytes these
// bounds describe.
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
  // Judged: the pending place goes, and a peer waiting for one may take it.
  void EndPending();

 private:
  friend class ConnectionGate;
  ConnectionTicket(ConnectionGate& gate, Charge connection, Charge pending)
      : gate_(&gate), connection_(std::move(connection)), pending_(std::move(pending)) {}
  ConnectionGate* gate_;
  Charge connection_;
  Charge pending_;
};

class ConnectionGate {
 public:
  ConnectionGate(UserAccounting& accounting, std::chrono::milliseconds pending_wait)
      : accounting_(accounting), pending_wait_(pending_wait) {}

  // On the accepting thread: a place for a connection of `uid` (and a pending place
  // when it is still to be judged), or nothing past a bound. A peer that finds every
  // pending place taken waits up to the pending wait for one, so a burst of
  // legitimate clients larger than the bound is served in turn.
  std::optional<ConnectionTicket> Admit(std::uint32_t uid, bool pending);

  UserAccounting& accounting() { return accounting_; }

 private:
  friend class ConnectionTicket;
  void PendingEnded();

  UserAccounting& accounting_;
  const std::chrono::milliseconds pending_wait_;
  std::mutex lock_;
  std::condition_variable pending_ended_;
};

}  // namespace privhelper::accounting
