// The message layer over Unix stream sockets: one listening socket whose thread decides
// each peer by its ids, then one thread per admitted peer that finishes judging it and
// delivers its events in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/peer_admission.h"
#include "platform/linux/policy_admission.h"
#include "platform/messaging.h"
#include "platform/system_log.h"

namespace privhelper::linux_platform {

class LinuxListener;

// Each connection the daemon holds is a thread: these bound them. A connection over a
// bound costs one accept and one close.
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

// The daemon's own state for one connection (what its reader keeps), told where each
// of the connection's requests begins and ends.
class ConnectionSession {
 public:
  virtual ~ConnectionSession() = default;
  virtual void BeginRequest() = 0;
  virtual void EndRequest() = 0;
};

// What each connection's thread does besides serving its peer, wired by the daemon's
// main: the transport knows nothing of the nice value or of a reader's cache. Either
// may be empty.
struct ConnectionHooks {
  // First thing on the connection's thread, before its peer is judged.
  std::function<void()> on_thread_start;
  // Next on that thread, for the uid the connection counts against; the session lives
  // until the thread ends. May return null.
  std::function<std::unique_ptr<ConnectionSession>(std::uint32_t uid)> open_session;
};

class LinuxMessagingService final : public MessagingService {
 public:
  // The listener's socket is `<socket_dir>/<service name>.sock` unless systemd hands
  // one over. `requirement` is the one the daemon was built with: it is parsed once,
  // and a text that does not parse is logged when the listener is made.
  LinuxMessagingService(std::string socket_dir, std::string_view requirement, SystemLog& log,
                        ConnectionLimits limits, ConnectionHooks hooks = {});
  ~LinuxMessagingService() override;

  std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) override;
  // Accepts peers on the calling thread for good.
  void dispatch_main() override;

  // The admission a peer's thread applies: true when anything is granted.
  bool Admit(int socket_fd);
  // The same, with what is granted; a refusal is logged (once per uid and interval).
  PeerVerdict AdmitPeer(int socket_fd);
  // What the socket alone decides for the built-in requirement and the policy files,
  // on the accepting thread: a refusal is logged (once per uid and interval). A
  // requirement that does not parse admits nobody.
  admission::SocketDecision DecideBySocket(int socket_fd);
  const ConnectionLimits& limits() const { return limits_; }
  const ConnectionHooks& hooks() const { return hooks_; }

  // The clients of the policy files, besides the built-in one. Connections admitted
  // before keep what they were granted.
  void SetPolicyClients(std::vector<AdmissionRule> clients);
  // How long a polkit question may take before it counts as a refusal.
  void SetPolkitTimeout(std::chrono::milliseconds timeout) { polkit_timeout_ = timeout; }
  // One log line per denied command (once per uid and interval).
  void ReportDenied(std::int32_t pid, std::uint32_t uid, std::string_view key);

 private:
  std::string socket_dir_;
  std::optional<std::vector<admission::Clause>> clauses_;
  SystemLog& log_;
  ConnectionLimits limits_;
  ConnectionHooks hooks_;
  admission::DigestCache digests_;
  LinuxListener* listener_ = nullptr;
  std::mutex rules_lock_;
  std::shared_ptr<const AdmissionRules> rules_;  // guarded by rules_lock_
  std::chrono::milliseconds polkit_timeout_{25000};
  std::atomic<bool> polkit_silent_logged_{false};
  PerUidLimiter refusals_{std::chrono::seconds(10)};
  PerUidLimiter denials_{std::chrono::seconds(10)};

  std::shared_ptr<const AdmissionRules> Rules();
  void LogRefusal(const PeerVerdict& verdict);
  void WriteRefusal(const PeerVerdict& verdict, std::uint64_t suppressed);
};

}  // namespace privhelper::linux_platform
