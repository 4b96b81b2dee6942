// The message layer over Unix stream sockets: one listening socket, one thread per
// accepted peer delivering its events in order.
#pragma once

#include <memory>
#include <string>

#include "platform/messaging.h"

namespace privhelper::linux_platform {

// Every thread the daemon runs sits at this nice value; Linux keeps it per thread.
inline constexpr int kDaemonNice = -5;

class LinuxListener;

class LinuxMessagingService final : public MessagingService {
 public:
  // The listener's socket is `<socket_dir>/<service name>.sock` unless systemd hands
  // one over.
  explicit LinuxMessagingService(std::string socket_dir);
  ~LinuxMessagingService() override;

  std::unique_ptr<Listener> xpc_connection_create_mach_service(std::string_view name) override;
  // Accepts peers on the calling thread for good.
  void dispatch_main() override;

 private:
  std::string socket_dir_;
  LinuxListener* listener_ = nullptr;
};

}  // namespace privhelper::linux_platform
