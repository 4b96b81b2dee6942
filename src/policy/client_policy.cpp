#include "policy/client_policy.h"

#include <ini.h>

#include <algorithm>
#include <cctype>

namespace privhelper::policy {
namespace {

using admission::Clause;

using commands::kCommands;
using commands::kSets;

// One bit per command key, in the order of command_identity.h, then one per set that
// holds no command.
constexpr std::uint32_t Bit(std::size_t index) { return std::uint32_t{1} << index; }
static_assert(kCommands.size() + kSets.size() <= 32, "a grant's bits");

constexpr bool HoldsNoCommand(CommandSet set) {
  for (const auto& command : kCommands) {
    if (command.set == set) return false;
  }
  return true;
}

constexpr std::uint32_t KeysOf(CommandSet set) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].set == set) bits |= Bit(i);
  }
  return HoldsNoCommand(set) ? Bit(kCommands.size() + static_cast<std::size_t>(set)) : bits;
}

constexpr std::uint32_t kEveryCommand = Bit(kCommands.size()) - 1;

std::optional<std::size_t> IndexOfKey(std::string_view key) {
  const std::size_t index = commands::IndexOfKey(key);
  if (index == kCommands.size()) return std::nullopt;
  return index;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

struct ParseState {
  const NameResolver* resolve = nullptr;
  bool in_client = false;
  std::optional<std::string> require;
  std::optional<std::string> commands;
  std::string error;  // the first
};

// inih calls this for each name = value; 0 marks the line an error.
int OnEntry(void* user, const char* section, const char* name, const char* value) {
  auto& state = *static_cast<ParseState*>(user);
  auto fail = [&](std::string reason) {
    if (state.error.empty()) state.error = std::move(reason);
    return 0;
  };
  if (std::string_view(section) != "Client") {
    return fail("unknown section [" + std::string(section) + "]: only [Client]");
  }
  const std::string_view key(name);
  std::optional<std::string>* slot = key == "Require" ? &state.require : key == "Commands" ? &state.commands : nullptr;
  if (slot == nullptr) return fail("unknown key \"" + std::string(key) + "\": Require or Commands");
  if (slot->has_value()) return fail(std::string(key) + " is given twice");
  *slot = Trim(value);
  return 1;
}

// The line where `key =` is given; 0 when it is not.
int LineOf(std::string_view text, std::string_view key) {
  int number = 1;
  for (std::size_t start = 0; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      line.remove_prefix(first);
      if (line.substr(0, key.size()) == key &&
          line.substr(key.size()).find_first_not_of(" \t") == line.substr(key.size()).find('=')) {
        return number;
      }
    }
    start = end + 1;
  }
  return 0;
}

}  // namespace

std::string_view SetName(CommandSet set) { return commands::IdentityOf(set).name; }

std::string_view PolkitAction(CommandSet set) { return commands::IdentityOf(set).polkit_action; }

std::optional<CommandSet> SetOfKey(std::string_view key) {
  const auto index = IndexOfKey(key);
  if (!index) return std::nullopt;
  return kCommands[*index].set;
}

constexpr std::uint32_t kAllBits = [] {
  std::uint32_t bits = kEveryCommand;
  for (CommandSet set : kCommandSets) bits |= KeysOf(set);
  return bits;
}();

// Asked at every request (IsAll): worked out at compile time.
Grant Grant::All() {
  Grant g;
  g.bits_ = kAllBits;
  return g;
}

Grant Grant::Of(CommandSet set) {
  Grant g;
  g.bits_ = KeysOf(set);
  return g;
}

std::optional<Grant> Grant::OfKey(std::string_view key) {
  const auto index = IndexOfKey(key);
  if (!index) return std::nullopt;
  Grant g;
  g.bits_ = Bit(*index);
  return g;
}

bool Grant::Has(std::string_view key) const {
  const auto index = IndexOfKey(key);
  return index && (bits_ & Bit(*index)) != 0;
}

bool Grant::Holds(CommandSet set) const { return (bits_ & KeysOf(set)) == KeysOf(set); }

std::string Grant::Describe() const {
  if (IsAll()) return "all";
  std::string out;
  auto append = [&out](std::string_view word) {
    if (!out.empty()) out += ' ';
    out += word;
  };
  std::uint32_t rest = bits_;
  if ((bits_ & kEveryCommand) == kEveryCommand) {
    append("all");
    rest &= ~kEveryCommand;
  }
  for (CommandSet set : kCommandSets) {
    if ((rest & KeysOf(set)) == KeysOf(set)) {
      append(SetName(set));
      rest &= ~KeysOf(set);
    }
  }
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if ((rest & Bit(i)) != 0) append(kCommands[i].key);
  }
  return out;
}

ResolvedRequirement ResolveRequirement(std::string_view text, const NameResolver& resolve) {
  ResolvedRequirement out;
  std::string_view rest = text;
  constexpr std::string_view kAnd = " and ";
  std::vector<std::string> clauses;
  for (;;) {
    const std::size_t space = rest.find(' ');
    const std::string_view word = rest.substr(0, space);
    std::string clause;
    if (word == "polkit") {
      out.polkit = true;
      rest.remove_prefix(word.size());
    } else if (word == "exe" || word == "sha256") {
      // The quoted text runs to the next quote, as the built-in requirement's does.
      const std::size_t close = space == std::string_view::npos || space + 1 >= rest.size() || rest[space + 1] != '"'
                                    ? std::string_view::npos
                                    : rest.find('"', space + 2);
      if (close == std::string_view::npos) {
        out.error = std::string(word) + " needs a quoted argument";
        return out;
      }
      clause = std::string(rest.substr(0, close + 1));
      rest.remove_prefix(close + 1);
    } else if (word == "uid" || word == "gid" || word == "group" || word == "user") {
      if (space == std::string_view::npos) {
        out.error = std::string(word) + " needs a number or a name";
        return out;
      }
      std::string_view argument = rest.substr(space + 1);
      argument = argument.substr(0, argument.find(' '));
      const bool is_user = word == "uid" || word == "user";
      std::string id(argument);
      if (!AllDigits(argument)) {
        const auto resolved = resolve ? resolve(is_user, argument) : std::nullopt;
        if (!resolved) {
          out.error = std::string(is_user ? "unknown user \"" : "unknown group \"") + std::string(argument) + "\"";
          return out;
        }
        id = std::to_string(*resolved);
      }
      clause = std::string(word == "user" ? "uid" : word) + " " + id;
      rest.remove_prefix(space + 1 + argument.size());
    } else {
      out.error = "unknown clause \"" + std::string(word) + "\"";
      return out;
    }
    if (!clause.empty()) clauses.push_back(std::move(clause));
    if (rest.empty()) break;
    if (rest.substr(0, kAnd.size()) != kAnd) {
      out.error = "clauses must be joined by \" and \"";
      return out;
    }
    rest.remove_prefix(kAnd.size());
  }
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (i > 0) out.text += kAnd;
    out.text += clauses[i];
  }
  return out;
}

std::variant<ClientEntry, ParseError> ParseClientFile(std::string_view text, const NameResolver& resolve) {
  if (text.size() > kMaxFileSize) {
    return ParseError{0, "larger than " + std::to_string(kMaxFileSize) + " bytes"};
  }
  if (text.find('\0') != std::string_view::npos) return ParseError{0, "holds a NUL byte"};
  // inih would split a longer line in two, and cut a value at a ';' after a blank
  // without a word ("uid 1001 ;and exe ..." would admit all of uid 1001): refuse such a
  // line with its number instead.
  int line_number = 1;
  for (std::size_t start = 0; start < text.size(); ++line_number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > kMaxLineLength) {
      return ParseError{line_number, "longer than " + std::to_string(kMaxLineLength) + " bytes"};
    }
    const std::string_view line = text.substr(start, end - start);
    const std::size_t first = line.find_first_not_of(" \t");
    const bool comment_line = first == std::string_view::npos || line[first] == ';' || line[first] == '#';
    if (!comment_line && (line.find(" ;") != std::string_view::npos || line.find("\t;") != std::string_view::npos)) {
      return ParseError{line_number, "holds \" ;\", which would cut the line there: a comment goes on a line of its own"};
    }
    start = end + 1;
  }
  ParseState state;
  state.resolve = &resolve;
  const std::string copy(text);
  const int failed_line = ::ini_parse_string(copy.c_str(), &OnEntry, &state);
  if (failed_line != 0) {
    return ParseError{failed_line, state.error.empty() ? "not a \"name = value\" line or [section]" : state.error};
  }
  if (!state.require) return ParseError{0, "no Require in [Client]"};
  if (!state.commands) return ParseError{0, "no Commands in [Client]"};

  ClientEntry entry;
  entry.requirement = *state.require;
  ResolvedRequirement resolved = ResolveRequirement(*state.require, resolve);
  if (!resolved.error.empty()) return ParseError{LineOf(text, "Require"), "Require: " + resolved.error};
  entry.polkit = resolved.polkit;
  if (!resolved.text.empty()) {
    auto clauses = admission::ParseRequirement(resolved.text);
    if (!clauses) return ParseError{LineOf(text, "Require"), "Require does not parse: \"" + resolved.text + "\""};
    entry.clauses = std::move(*clauses);
  } else if (!entry.polkit) {
    return ParseError{LineOf(text, "Require"), "Require is empty"};
  }

  entry.grant = *Grant::OfKey("quit");
  std::string words = *state.commands;
  std::replace(words.begin(), words.end(), ',', ' ');
  std::string_view rest = words;
  bool any = false;
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    any = true;
    bool known = false;
    for (const commands::SetIdentity& set : kSets) {
      if (word != set.name) continue;
      if (!set.grantable_by_file) {
        return ParseError{LineOf(text, "Commands"),
                          "Commands: \"" + std::string(word) + "\" is granted to the built-in client alone"};
      }
      entry.grant.Add(Grant::Of(set.set));
      known = true;
    }
    if (!known) {
      const auto key = Grant::OfKey(word);
      if (!key) return ParseError{LineOf(text, "Commands"), "Commands: unknown command or set \"" + std::string(word) + "\""};
      entry.grant.Add(*key);
    }
  }
  if (!any) return ParseError{LineOf(text, "Commands"), "Commands is empty"};
  return entry;
}

std::string DescribeClause(const Clause& clause) {
  switch (clause.kind) {
    case Clause::Kind::kUid: return "uid " + std::to_string(clause.id);
    case Clause::Kind::kGid: return "gid " + std::to_string(clause.id);
    case Clause::Kind::kGroup: return "group " + std::to_string(clause.id);
    case Clause::Kind::kExe: return "exe \"" + clause.text + "\"";
    case Clause::Kind::kSha256: return "sha256 \"" + clause.text + "\"";
  }
  return "";
}

}  // namespace privhelper::policy
