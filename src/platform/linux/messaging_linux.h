// The message layer over Unix stream sockets: one listening socket, one thread per
// accepted peer that judges the peer, then delivers its events in order.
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

class LinuxMessagingService final : public MessagingService {
 public:
  // The listener's socket is `<socket_dir>/<service name>.sock` unless systemd hands
  // one over. `requirement` is the one the daemon was built with: it is parsed once,
  // and a text that does not parse is logged when the listener is made.
  LinuxMessagingService(std::string socket_dir, std::string_view requirement, SystemLog& log);
  ~LinuxMessagingService() override;

  std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) override;
  // Accepts peers on the calling thread for good.
  void dispatch_main() override;

  // The admission a peer's thread applies.
  bool Admit(int socket_fd);

 private:
  std::string socket_dir_;
  std::optional<std::vector<admission::Clause>> clauses_;
  SystemLog& log_;
  admission::DigestCache digests_;
  LinuxListener* listener_ = nullptr;
};

}  // namespace privhelper::linux_platform
