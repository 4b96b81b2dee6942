// Serves each event of one peer: registers the peer, then walks the command table in
// its order and hands the request to the first command whose key it carries.
// `registered` is the connection's own, false at its start: the registry's lock is
// taken at its first event and again only after a "quit" that let it go on.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "platform/messaging.h"
#include "service/command_handlers.h"
#include "service/peer_registry.h"

namespace privhelper {

class RequestDispatcher {
 public:
  RequestDispatcher(PeerRegistry& registry, CommandTable commands);

  void HandleEvent(PeerConnection& peer, PeerSession& session, const Event& event, bool& registered) const;

 private:
  PeerRegistry& registry_;
  CommandTable commands_;
  // Each key's row: a request's few keys find their rows, rather than every row
  // looking for its key in the request.
  std::unordered_map<std::string_view, std::size_t> rows_;
};

}  // namespace privhelper
