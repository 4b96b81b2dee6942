// Serves each event of one peer: registers the peer, then hands the request to the
// first command whose key it carries, in one fixed order.
#pragma once

#include <string_view>

#include "platform/messaging.h"
#include "service/command_handlers.h"
#include "service/peer_registry.h"

namespace privhelper {

class RequestDispatcher {
 public:
  RequestDispatcher(PeerRegistry& registry, const CommandHandlers& handlers)
      : registry_(registry), handlers_(handlers) {}

  void HandleEvent(PeerConnection& peer, const Event& event) const;

 private:
  void Serve(PeerConnection& peer, std::string_view key, const Request& request,
             Connection& remote) const;

  PeerRegistry& registry_;
  const CommandHandlers& handlers_;
};

}  // namespace privhelper
