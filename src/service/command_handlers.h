// What the dispatcher is given: commands in the order their keys are tested, each with
// its handler. The table itself lives outside the service (commands/command_table.h).
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "platform/messaging.h"

namespace privhelper {

// Served by the peer registry, never by a handler.
inline constexpr std::string_view kQuitKey = "quit";

// A command handler sends its one reply (when one is wanted) before it returns.
using CommandHandler = std::function<void(const Request& request, Connection& reply_connection)>;

struct Command {
  std::string_view key;
  CommandHandler handler;  // empty for kQuitKey only
};

using CommandTable = std::span<const Command>;

}  // namespace privhelper
