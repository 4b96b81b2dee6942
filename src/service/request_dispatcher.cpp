#include "service/request_dispatcher.h"

#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {

void RequestDispatcher::HandleEvent(PeerConnection& peer, PeerSession& session,
                                    const Event& event) const {
  registry_.AddPeer(PeerIdentity(peer));
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr) return;

  Connection& remote = request->remote ? *request->remote : peer;
  for (const Command& command : commands_) {
    if (!HasCommandKey(request->body, command.key)) continue;
    // "quit" alone lets the walk go on, when the registry does not end the daemon.
    if (command.key == kQuitKey) {
      session.BeginCommand(false);
      if (!registry_.HandleQuit(PeerIdentity(peer))) return;
      continue;
    }
    // A command outside the peer's grant runs nothing: its one reply says so.
    if (!session.CommandGranted(command.key)) {
      session.BeginCommand(false);
      ReplyEnvelope(*request, remote).SetString(kDeniedKey, command.key).Send();
      return;
    }
    session.BeginCommand(command.duration == Duration::kQuick);
    if (command.handler) command.handler(*request, remote);
    return;
  }
}

}  // namespace privhelper
