// What a command is called and which set grants it: the one written list of command
// keys. The command table's rows (command_table.cpp) give each its place in the
// dispatch order, its duration and its handler, and do not compile unless they name
// every key here exactly once; the client policy, privhelperctl and the tests take the
// keys and sets from here. Depends on nothing, so that every layer may include it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace privhelper::commands {

// The sets a client file grants by name (privhelper-clients(5)), and the polkit action
// asked for each. "environment" holds no command: it grants the environment part of
// an "arguments" reply. "status" is the built-in client's alone: a file that names it
// is refused.
enum class CommandSet { kRead, kControl, kTools, kEnvironment, kStatus };

struct SetIdentity {
  CommandSet set;
  std::string_view name;
  std::string_view polkit_action;
  bool grantable_by_file;
};

inline constexpr std::array<SetIdentity, 5> kSets = {{
    {CommandSet::kRead, "read", "org.privhelper.read", true},
    {CommandSet::kControl, "control", "org.privhelper.control", true},
    {CommandSet::kTools, "tools", "org.privhelper.tools", true},
    {CommandSet::kEnvironment, "environment", "org.privhelper.environment", true},
    {CommandSet::kStatus, "status", "org.privhelper.status", false},
}};

struct CommandIdentity {
  std::string_view key;
  // Nothing: granted to every admitted client ("quit").
  std::optional<CommandSet> set;
};

// Grouped by set; the dispatch order is the command table's.
inline constexpr auto kCommands = std::to_array<CommandIdentity>({
    {"pidinfo", CommandSet::kRead},
    {"rusage", CommandSet::kRead},
    {"taskinfo", CommandSet::kRead},
    {"taskallinfo", CommandSet::kRead},
    {"taskalltable", CommandSet::kRead},
    {"regioninfo", CommandSet::kRead},
    {"pidname", CommandSet::kRead},
    {"arguments", CommandSet::kRead},
    {"pidfiles", CommandSet::kRead},
    {"isrunning", CommandSet::kRead},
    {"requestcpuinfo", CommandSet::kRead},
    {"kill", CommandSet::kControl},
    {"setpriority", CommandSet::kControl},
    {"setcpucount", CommandSet::kControl},
    {"throttle", CommandSet::kControl},
    {"powermetrics", CommandSet::kTools},
    {"applyboot", CommandSet::kTools},
    {"deletehelper", CommandSet::kTools},
    {"quit", std::nullopt},
});

// kCommands.size() when `key` is no command key.
constexpr std::size_t IndexOfKey(std::string_view key) {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].key == key) return i;
  }
  return kCommands.size();
}

constexpr const SetIdentity& IdentityOf(CommandSet set) {
  for (const SetIdentity& identity : kSets) {
    if (identity.set == set) return identity;
  }
  throw "a set without its identity";
}

constexpr bool KeysDistinct() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (IndexOfKey(kCommands[i].key) != i) return false;
  }
  return true;
}

constexpr bool SetsInEnumOrder() {
  for (std::size_t i = 0; i < kSets.size(); ++i) {
    if (static_cast<std::size_t>(kSets[i].set) != i) return false;
  }
  return true;
}

static_assert(KeysDistinct(), "a command key is listed twice");
static_assert(SetsInEnumOrder(), "kSets lists the sets in their enum order");
static_assert(!kCommands[IndexOfKey("quit")].set, "quit is every client's");

}  // namespace privhelper::commands
