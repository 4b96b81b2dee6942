#include "service/request_dispatcher.h"

#include "service/request_reading.h"

namespace privhelper {

void RequestDispatcher::HandleEvent(PeerConnection& peer, const Event& event) const {
  registry_.AddPeer(peer.Identity());
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr) return;

  Connection& remote = request->remote ? *request->remote : peer;
  for (const Command& command : commands_) {
    if (!HasCommandKey(request->body, command.key)) continue;
    // "quit" alone lets the walk go on, when the registry does not end the daemon.
    if (command.key == kQuitKey) {
      if (!registry_.HandleQuit(peer.Identity())) return;
      continue;
    }
    if (command.handler) command.handler(*request, remote);
    return;
  }
}

}  // namespace privhelper
