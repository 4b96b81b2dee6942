#include "service/request_dispatcher.h"

#include <algorithm>
#include <array>

#include "service/request_reading.h"

namespace privhelper {
namespace {

// Commands that end within a few /proc or sysfs reads: their replies may be gathered.
// The rest can block (a boot script, a processor walk, a sampler start, the legacy
// removal, quit) and are never kept waiting behind.
constexpr std::array<std::string_view, 11> kQuickCommands = {
    "setpriority", "pidinfo",     "rusage",     "taskinfo", "arguments", "taskallinfo",
    "regioninfo",  "pidname",     "kill",       "isrunning", "pidfiles"};

bool IsQuick(std::string_view key) {
  return std::find(kQuickCommands.begin(), kQuickCommands.end(), key) != kQuickCommands.end();
}

}  // namespace

void RequestDispatcher::Serve(PeerConnection& peer, std::string_view key, const Request& request,
                              Connection& remote) const {
  peer.BeginCommand(IsQuick(key));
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
    Serve(peer, kCommandOrder[0], *request, remote);
    return;
  }
  if (HasCommandKey(body, kCommandOrder[1])) {
    peer.BeginCommand(false);
    if (!registry_.HandleQuit(peer.Identity())) return;
  }

  for (std::size_t order = 2; order < kCommandOrder.size(); ++order) {
    if (HasCommandKey(body, kCommandOrder[order])) {
      Serve(peer, kCommandOrder[order], *request, remote);
      return;
    }
  }
}

}  // namespace privhelper
