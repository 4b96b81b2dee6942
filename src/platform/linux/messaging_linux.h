// The message layer over Unix stream sockets: one listening socket whose thread decides
// each peer by its ids, then one thread per admitted peer that finishes judging it and
// delivers its events in order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/peer_admission.h"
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
};

class LinuxMessagingService final : public MessagingService {
 public:
  // The listener's socket is `<socket_dir>/<service name>.sock` unless systemd hands
  // one over. `requirement` is the one the daemon was built with: it is parsed once,
  // and a text that does not parse is logged when the listener is made.
  LinuxMessagingService(std::string socket_dir, std::string_view requirement, SystemLog& log,
                        ConnectionLimits limits);
  ~LinuxMessagingService() override;

  std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) override;
  // Accepts peers on the calling thread for good.
  void dispatch_main() override;

  // The admission a peer's thread applies.
  bool Admit(int socket_fd);
  // What the socket alone decides for the service's requirement, on the accepting
  // thread: a requirement that does not parse refuses.
  admission::SocketDecision DecideBySocket(int socket_fd) const;
  const ConnectionLimits& limits() const { return limits_; }

 private:
  std::string socket_dir_;
  std::optional<std::vector<admission::Clause>> clauses_;
  SystemLog& log_;
  ConnectionLimits limits_;
  admission::DigestCache digests_;
  LinuxListener* listener_ = nullptr;
};

}  // namespace privhelper::linux_platform
