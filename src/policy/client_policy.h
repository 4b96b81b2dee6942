// Client policy files: which commands a client may use, and the requirement that
// admits it (privhelper-clients(5)). Pure: the text of one file in, a client or the
// reason and line it fails at out. Reading the files and trusting them is the Linux
// layer's (platform/linux/client_policy_files.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command_identity.h"
#include "policy/requirement.h"

namespace privhelper::policy {

// The sets a grant is made of, named as command_identity.h names them. Every key but
// "quit" is in exactly one; "quit" is always granted; "environment" and "status" hold
// no command today and are granted as themselves.
using CommandSet = commands::CommandSet;
inline constexpr std::array<CommandSet, commands::kSets.size()> kCommandSets = [] {
  std::array<CommandSet, commands::kSets.size()> sets{};
  for (std::size_t i = 0; i < sets.size(); ++i) sets[i] = commands::kSets[i].set;
  return sets;
}();
std::string_view SetName(CommandSet set);                // "read", "control", "tools", ...
std::string_view PolkitAction(CommandSet set);           // "org.privhelper.read", ...
std::optional<CommandSet> SetOfKey(std::string_view key);  // nothing for "quit" or unknown

class Grant {
 public:
  // Everything, "status" included: the built-in requirement's grant.
  static Grant All();
  static Grant Of(CommandSet set);
  // Nothing when `key` is not a command key.
  static std::optional<Grant> OfKey(std::string_view key);

  bool Has(std::string_view key) const;
  // Every command of `set`, or the set itself when it holds none.
  bool Holds(CommandSet set) const;
  bool Empty() const { return bits_ == 0; }
  bool IsAll() const { return bits_ == All().bits_; }
  // Does `other` hold anything this grant lacks?
  bool Adds(const Grant& other) const { return (other.bits_ & ~bits_) != 0; }
  void Add(const Grant& other) { bits_ |= other.bits_; }
  Grant Intersect(const Grant& other) const { Grant g; g.bits_ = bits_ & other.bits_; return g; }
  // The sets it holds whole, then single keys: "read kill quit"; "all" when it holds
  // every command, followed by the command-less sets it holds ("all environment").
  std::string Describe() const;
  bool operator==(const Grant&) const = default;

 private:
  std::uint32_t bits_ = 0;
};

// A user (`user`, `uid`) or group (`group`, `gid`) name to its id; nothing when unknown.
using NameResolver = std::function<std::optional<std::uint32_t>(bool is_user, std::string_view name)>;

// One client as its file says.
struct ClientEntry {
  std::vector<admission::Clause> clauses;  // may be empty when `polkit`
  bool polkit = false;
  Grant grant;  // "quit" always in it
  std::string requirement;  // as written, for messages
};

struct ParseError {
  int line = 0;  // 0: the file as a whole
  std::string reason;
};

// The largest file read, and the longest line.
inline constexpr std::size_t kMaxFileSize = 64 * 1024;
inline constexpr std::size_t kMaxLineLength = 199;

// Parses one client file:
//   [Client]
//   Require = group privhelper-client and exe "/usr/bin/procmon"
//   Commands = read kill
// Require is the clause language of the built-in requirement plus `user NAME`,
// `uid NAME`, `group NAME`, `gid NAME` (resolved through `resolve`) and `polkit`.
// Commands are set names and command keys, separated by spaces or commas.
std::variant<ClientEntry, ParseError> ParseClientFile(std::string_view text, const NameResolver& resolve);

// The requirement with names resolved and `polkit` taken out, ready for
// admission::ParseRequirement; or `error`, naming what failed.
struct ResolvedRequirement {
  std::string text;
  bool polkit = false;
  std::string error;  // empty when it resolved
};
ResolvedRequirement ResolveRequirement(std::string_view text, const NameResolver& resolve);

// "uid 0", "exe \"/usr/bin/x\"": a clause as written in a requirement.
std::string DescribeClause(const admission::Clause& clause);

}  // namespace privhelper::policy
