#include "service/request_dispatcher.h"

#include <algorithm>
#include <array>
#include <string_view>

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
    session.BeginCommand(IsQuick(command.key));
    if (command.handler) command.handler(*request, remote);
    return;
  }
}

}  // namespace privhelper
