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

#include "audit/audit_trail.h"
#include "platform/linux/peer_admission.h"
#include "platform/linux/policy_admission.h"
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
  // What each user holds: connections, pending admissions, reply bytes and log lines
  // are charged here; the daemon's other bounded resources charge it too.
  accounting::UserAccounting& accounting() { return accounting_; }
  accounting::ConnectionGate& gate() { return gate_; }

  // The clients of the policy files, besides the built-in one. Connections admitted
  // before keep what they were granted.
  void SetPolicyClients(std::vector<AdmissionRule> clients) { admission_.SetPolicyClients(std::move(clients)); }
  // How long a polkit question may take before it counts as a refusal.
  void SetPolkitTimeout(std::chrono::milliseconds timeout) { polkit_timeout_ = timeout; }
  // One log line per denied command (once per uid and interval).
  void ReportDenied(std::int32_t pid, std::uint32_t uid, std::string_view key) {
    admission_.ReportDenied(pid, uid, key);
  }
  // Where each admitted connection keeps its part of the audit trail; none: no audit.
  // Set before the listener accepts.
  void SetAuditTrail(audit::Trail* trail) { audit_trail_ = trail; }
  audit::Trail* audit_trail() const { return audit_trail_; }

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
  std::chrono::milliseconds polkit_timeout_{25000};
  audit::Trail* audit_trail_ = nullptr;
};

}  // namespace privhelper::linux_platform
