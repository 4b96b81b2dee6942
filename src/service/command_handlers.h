// The command keys in the order they are tested, and the table of their handlers.
// A command file includes this, the reply envelope and the request reading only.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <string_view>

#include "platform/messaging.h"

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
  // Refuses keys that are not commands, "quit" (the registry serves it), an empty
  // handler and a key that already has one. A refusal is a wiring fault: callers pass
  // it on, and the daemon does not start with it.
  [[nodiscard]] bool Add(std::string_view key, CommandHandler handler);
  const CommandHandler* Find(std::string_view key) const;

 private:
  std::map<std::string_view, CommandHandler> handlers_;
};

}  // namespace privhelper
