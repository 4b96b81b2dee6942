// Serves each event of one peer: registers the peer, then hands the request to the
// first command whose key it carries, in one fixed order.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string_view>

#include "platform/messaging.h"
#include "service/peer_registry.h"

namespace privhelper {

// The order in which command keys are tested. "deletehelper" is looked at before
// anything else, "quit" next; the rest select at most one command.
inline constexpr std::array<std::string_view, 18> kCommandOrder = {
    "deletehelper", "quit",     "powermetrics", "pidfiles",    "requestcpuinfo", "applyboot",
    "throttle",     "setcpucount", "setpriority", "pidinfo",   "rusage",         "taskinfo",
    "arguments",    "taskallinfo", "regioninfo",  "pidname",   "kill",           "isrunning"};

// A command handler sends its one reply (when one is wanted) before it returns.
using CommandHandler = std::function<void(const Request& request, Connection& reply_connection)>;

// Handlers by command key. A key with no handler is not answered.
class CommandHandlers {
 public:
  // Refuses keys that are not commands, and "quit", which the registry serves.
  bool Add(std::string_view key, CommandHandler handler);
  const CommandHandler* Find(std::string_view key) const;

 private:
  std::map<std::string_view, CommandHandler> handlers_;
};

class RequestDispatcher {
 public:
  RequestDispatcher(PeerRegistry& registry, const CommandHandlers& handlers)
      : registry_(registry), handlers_(handlers) {}

  void HandleEvent(PeerConnection& peer, const Event& event) const;

 private:
  void Serve(std::string_view key, const Request& request, Connection& remote) const;

  PeerRegistry& registry_;
  const CommandHandlers& handlers_;
};

}  // namespace privhelper
