/*
 * Keeps one handler for each known command key, filled through Add and looked up through Find,
 * which gives null for a key without one.
 */
#include "service/command_handlers.h"

#include <algorithm>
#include <utility>

namespace privhelper {

bool CommandHandlers::Add(std::string_view key, CommandHandler handler) {
  const auto* known = std::find(kCommandOrder.begin(), kCommandOrder.end(), key);
  if (known == kCommandOrder.end() || key == "quit" || !handler) return false;
  // emplace leaves an existing entry alone, so a second Add for the same key returns false and the
  // first handler stays.
  return handlers_.emplace(*known, std::move(handler)).second;
}

const CommandHandler* CommandHandlers::Find(std::string_view key) const {
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

}  // namespace privhelper
