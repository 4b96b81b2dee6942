// Serves each event of one peer: registers the peer, then walks the command table in
// its order and hands the request to the first command whose key it carries.
// `registered` is the connection's own, false at its start: the registry's lock is
// taken at its first event and again only after a "quit" that let it go on.
#pragma once

#include "platform/messaging.h"
#include "service/command_handlers.h"
#include "service/peer_registry.h"

namespace privhelper {

class RequestDispatcher {
 public:
  RequestDispatcher(PeerRegistry& registry, CommandTable commands)
      : registry_(registry), commands_(commands) {}

  void HandleEvent(PeerConnection& peer, PeerSession& session, const Event& event, bool& registered) const;

 private:
  PeerRegistry& registry_;
  CommandTable commands_;
};

}  // namespace privhelper
