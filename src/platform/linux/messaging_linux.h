// The message layer over Unix stream sockets: one listening socket whose thread decides
// each peer by its ids, then one thread per admitted peer that finishes judging it and
// delivers its events in order.
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audit/audit_trail.h"
#include "platform/linux/idle_watch.h"
#include "wire/wire.h"
#include "platform/linux/peer_admission.h"
#include "platform/linux/policy_admission.h"
#include "platform/linux/polkit_authority.h"
#include "platform/linux/status_notifier.h"
#include "platform/daemon_status.h"
#include "accounting/connection_gate.h"
#include "accounting/user_accounting.h"
#include "policy/admission.h"
#include "platform/messaging.h"
#include "platform/system_log.h"

namespace privhelper::linux_platform {

class LinuxListener;

// Each connection the daemon holds is a thread: these bound them.
using accounting::ConnectionLimits;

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

// What the "status" command says of one connection while it lives. The counts are the
// connection thread's to change; the rest changes under `lock`.
struct LiveConnection {
  std::mutex lock;
  ConnectionStatus status;  // served and denied aside
  std::atomic<std::uint64_t> served{0};
  std::atomic<std::uint64_t> denied{0};
};

// Denials counted per second over the last minute.
class DenialWindow {
 public:
  void Add(std::chrono::steady_clock::time_point now);
  std::uint64_t LastMinute(std::chrono::steady_clock::time_point now);

 private:
  std::mutex lock_;
  std::array<std::int64_t, 60> second_{};  // guarded by lock_: the second each bucket counts
  std::array<std::uint64_t, 60> count_{};
};

// What a connection holds of its user's shares while it is served: a request of 64
// bytes (every command's usual one) and a reply of 4 KiB cost nothing more.
inline constexpr std::uint64_t kStandingRequestBytes = wire::DecodeCost(64, wire::kRequestLimits);
inline constexpr std::uint64_t kStandingReplyBytes = 4 * 1024;

class LinuxMessagingService final : public MessagingService, public DaemonStatus {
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
  // `known`: the socket's peer as already read, if it was.
  PeerVerdict AdmitPeer(int socket_fd, const std::optional<admission::SocketPeer>& known = std::nullopt);
  // What the socket alone decides for the built-in requirement and the policy files,
  // on the accepting thread: a refusal is logged (once per uid and interval). A
  // requirement that does not parse admits nobody.
  // `peer` is what was read of the socket's peer.
  admission::SocketDecision DecideBySocket(int socket_fd, std::optional<admission::SocketPeer>& peer);
  const ConnectionLimits& limits() const { return limits_; }
  const ConnectionHooks& hooks() const { return hooks_; }
  IdleWatch& idle_watch() { return idle_watch_; }
  // What each user holds: connections, pending admissions, reply bytes and log lines
  // are charged here; the daemon's other bounded resources charge it too.
  accounting::UserAccounting& accounting() { return accounting_; }
  accounting::ConnectionGate& gate() { return gate_; }

  // The clients of the policy files, besides the built-in one. Connections admitted
  // before keep what they were granted.
  void SetPolicyClients(std::vector<AdmissionRule> clients) { admission_.SetPolicyClients(std::move(clients)); }
  // How long a polkit question may take before it counts as a no.
  void SetPolkitTimeout(std::chrono::milliseconds timeout) { polkit_.SetBound(timeout); }
  // May the connection use `key`? polkit is asked at the first command of a set left
  // to it; a denial is logged (once per uid and interval).
  bool CommandGranted(policy::ConnectionGrant& grant, std::int32_t pid, std::uint32_t uid, std::string_view key);
  // Does the connection hold `set` whole? polkit is asked when the set is left to it.
  bool SetGranted(policy::ConnectionGrant& grant, policy::CommandSet set);

  // The connections "status" lists: one is added once admitted and removed when it ends.
  std::list<std::shared_ptr<LiveConnection>>::iterator AddLive(std::shared_ptr<LiveConnection> live);
  void RemoveLive(std::list<std::shared_ptr<LiveConnection>>::iterator at);
  // A request was served or denied.
  void Counted(bool denied);
  // The policy files as the last load found them.
  void SetPolicyFiles(std::vector<PolicyFileStatus> files);
  // Tells the service manager the summary when it changes; false when none listens.
  bool StartStatusNotifier(std::function<std::string(const StatusSummary&)> line) {
    return notifier_.Start(std::move(line));
  }
  // Where each admitted connection keeps its part of the audit trail; none: no audit.
  // Set before the listener accepts.
  void SetAuditTrail(audit::Trail* trail) { audit_trail_ = trail; }
  audit::Trail* audit_trail() const { return audit_trail_; }

  std::vector<ConnectionStatus> Connections() override;
  std::vector<ShareStatus> Shares() override;
  std::uint64_t UsersHeld() override { return accounting_.UsersHeld(); }
  std::vector<PolicyFileStatus> PolicyFiles() override;
  StatusSummary Summary() override;

 private:
  std::string socket_dir_;
  SystemLog& log_;
  ConnectionLimits limits_;
  ConnectionHooks hooks_;
  accounting::UserAccounting accounting_;
  accounting::ConnectionGate gate_;
  policy::Admission admission_;
  admission::DigestCache digests_;
  LinuxListener* listener_ = nullptr;
  PolkitAuthority polkit_;
  const policy::PolkitAsk ask_polkit_{[this](const PolkitSubject& subject, std::string_view action,
                                             std::string* detail) { return polkit_.Check(subject, action, detail); }};
  audit::Trail* audit_trail_ = nullptr;
  std::mutex live_lock_;
  std::list<std::shared_ptr<LiveConnection>> live_;  // guarded by live_lock_
  std::vector<PolicyFileStatus> policy_files_;        // guarded by live_lock_
  DenialWindow denials_;
  StatusNotifier notifier_{[this] { return Summary(); }};
  IdleWatch idle_watch_;
};

}  // namespace privhelper::linux_platform
