#include "service/request_dispatcher.h"

#include "service/request_reading.h"

namespace privhelper {

void RequestDispatcher::Serve(std::string_view key, const Request& request,
                              Connection& remote) const {
  if (const CommandHandler* handler = handlers_.Find(key)) (*handler)(request, remote);
}

void RequestDispatcher::HandleEvent(PeerConnection& peer, const Event& event) const {
  registry_.AddPeer(peer.Identity());
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr) return;

  Connection& remote = request->remote ? *request->remote : peer;
  const Dictionary& body = request->body;

  // The legacy removal ends the handling whenever its key is present, "quit" included.
  if (HasCommandKey(body, kCommandOrder[0])) {
    Serve(kCommandOrder[0], *request, remote);
    return;
  }
  if (HasCommandKey(body, kCommandOrder[1]) && !registry_.HandleQuit(peer.Identity())) return;

  for (std::size_t order = 2; order < kCommandOrder.size(); ++order) {
    if (HasCommandKey(body, kCommandOrder[order])) {
      Serve(kCommandOrder[order], *request, remote);
      return;
    }
  }
}

}  // namespace privhelper
