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
// The reply to a command the peer was not granted: {"denied": KEY}.
inline constexpr std::string_view kDeniedKey = "denied";

// A command handler sends its one reply (when one is wanted) before it returns.
using CommandHandler = std::function<void(const Request& request, Connection& reply_connection)>;

// How long a command may take, as the table says: the transport may hold a quick
// command's reply while the next request is already in hand.
enum class Duration {
  kQuick,     // ends within a few /proc or sysfs reads: its reply may be gathered
  kBlocking,  // may block (a tool run, a processor walk, quit): never kept waiting behind
};

struct Command {
  std::string_view key;
  CommandHandler handler;  // empty for kQuitKey only
  Duration duration = Duration::kBlocking;
  // Carrying it out changes the machine: each time leaves an audit entry of its own.
  bool changes = false;
};

using CommandTable = std::span<const Command>;

}  // namespace privhelper
