/*
 * Parses a requirement text into clauses and judges them against a peer. The Take helpers each
 * consume their part from the front of one shared view, so parsing is a single pass from left to
 * right. Judging comes in two strengths: DecideByIds uses only the socket's ids and says whether
 * the process is still needed, while Evaluate works through ids, executables and digests. Both
 * rest on IdClausesHold, and both refuse an empty clause list themselves, since that function
 * finds nothing to fail in one.
 */
#include "policy/requirement.h"

#include <algorithm>
#include <limits>

#include "base/parse.h"

namespace privhelper::admission {
namespace {

constexpr std::string_view kSeparator = " and ";
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max() - 1;

std::optional<char> LowerHexDigit(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
  if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
  return std::nullopt;
}

// The id runs to the clause's end: the next " and " or the end of the text.
std::optional<std::uint32_t> TakeId(std::string_view& rest) {
  // Without a space, find gives npos and substr takes all that is left. In "1000 and gid 5" the
  // digits are "1000", and `rest` keeps " and gid 5" for the caller.
  const std::string_view digits = rest.substr(0, rest.find(' '));
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  const auto value = privhelper::ParseInteger<std::uint32_t>(digits);
  if (!value || *value > kMaxId) return std::nullopt;
  rest.remove_prefix(digits.size());
  return value;
}

// Runs to the next quote, with no escapes, so a path may itself hold " and ".
std::optional<std::string_view> TakeQuoted(std::string_view& rest) {
  if (rest.empty() || rest[0] != '"') return std::nullopt;
  const std::size_t close = rest.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view inner = rest.substr(1, close - 1);
  rest.remove_prefix(close + 1);
  return inner;
}

// On a mismatch `rest` stays untouched, so the caller can try the next keyword. A space must
// follow the word, so "uidx 5" does not count as "uid".
bool TakeWord(std::string_view& rest, std::string_view word) {
  if (rest.size() <= word.size() || rest.substr(0, word.size()) != word ||
      rest[word.size()] != ' ') {
    return false;
  }
  rest.remove_prefix(word.size() + 1);
  return true;
}

std::optional<Clause> TakeClause(std::string_view& rest) {
  Clause clause;
  const bool is_uid = TakeWord(rest, "uid");
  // The !is_uid guard keeps a second keyword from being consumed: without it "uid gid 5" would
  // pass as uid 5.
  const bool is_gid = !is_uid && TakeWord(rest, "gid");
  if (is_uid || is_gid || TakeWord(rest, "group")) {
    clause.kind = is_uid ? Clause::Kind::kUid : is_gid ? Clause::Kind::kGid : Clause::Kind::kGroup;
    auto id = TakeId(rest);
    if (!id) return std::nullopt;
    clause.id = *id;
    return clause;
  }
  if (TakeWord(rest, "exe")) {
    auto path = TakeQuoted(rest);
    if (!path || path->empty() || path->front() != '/' ||
        path->find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    clause.kind = Clause::Kind::kExe;
    clause.text = std::string(*path);
    return clause;
  }
  if (TakeWord(rest, "sha256")) {
    auto hex = TakeQuoted(rest);
    if (!hex || hex->size() != 2 * 32) return std::nullopt;
    clause.kind = Clause::Kind::kSha256;
    clause.text.reserve(hex->size());
    for (char c : *hex) {
      auto lower = LowerHexDigit(c);
      if (!lower) return std::nullopt;
      // Stored in lowercase because Evaluate compares the digest as plain text.
      clause.text.push_back(*lower);
    }
    return clause;
  }
  return std::nullopt;
}

}  // namespace

// Success is possible only right after a whole clause. A trailing " and " therefore fails in the
// next TakeClause, as empty text does in the first, and a returned list holds at least one clause.
std::optional<std::vector<Clause>> ParseRequirement(std::string_view requirement) {
  std::vector<Clause> clauses;
  std::string_view rest = requirement;
  for (;;) {
    auto clause = TakeClause(rest);
    if (!clause) return std::nullopt;
    clauses.push_back(std::move(*clause));
    if (rest.empty()) return clauses;
    if (rest.substr(0, kSeparator.size()) != kSeparator) return std::nullopt;
    rest.remove_prefix(kSeparator.size());
  }
}

bool IdClausesHold(const std::vector<Clause>& clauses, std::uint32_t uid, std::uint32_t gid,
                   const std::function<std::optional<std::vector<std::uint32_t>>()>& groups) {
  for (const Clause& clause : clauses) {
    if (clause.kind == Clause::Kind::kUid && uid != clause.id) return false;
    if (clause.kind == Clause::Kind::kGid && gid != clause.id) return false;
    // The effective gid alone can satisfy the clause, which spares the call to groups(). Unknown
    // groups fail it.
    if (clause.kind == Clause::Kind::kGroup && gid != clause.id) {
      const auto known = groups();
      if (!known || std::find(known->begin(), known->end(), clause.id) == known->end()) {
        return false;
      }
    }
  }
  return true;
}

bool IdClausesHold(const std::vector<Clause>& clauses, const PeerIds& ids) {
  return IdClausesHold(clauses, ids.uid, ids.gid, [&ids] { return ids.groups; });
}

bool NeedsProcess(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(), [](const Clause& clause) {
    return clause.kind == Clause::Kind::kExe || clause.kind == Clause::Kind::kSha256;
  });
}

bool WantsGroups(const std::vector<Clause>& clauses) {
  return std::any_of(clauses.begin(), clauses.end(),
                     [](const Clause& clause) { return clause.kind == Clause::Kind::kGroup; });
}

bool Evaluate(const std::vector<Clause>& clauses, PeerFacts& facts) {
  if (clauses.empty()) return false;
  if (!IdClausesHold(clauses, facts.EffectiveUid(), facts.EffectiveGid(),
                     [&facts] { return facts.Groups(); })) {
    return false;
  }
  for (const Clause& clause : clauses) {
    if (clause.kind != Clause::Kind::kExe) continue;
    auto actual = facts.Executable();
    if (!actual) return false;
    const auto wanted = facts.NamedFile(clause.text);
    if (!wanted || *actual != *wanted) return false;
  }
  // A separate pass, so that a digest clause written before an exe clause still waits until every
  // exe clause holds.
  for (const Clause& clause : clauses) {
    if (clause.kind != Clause::Kind::kSha256) continue;
    auto digest = facts.ExecutableDigest();
    if (!digest || *digest != clause.text) return false;
  }
  return true;
}

SocketDecision DecideByIds(const std::vector<Clause>& clauses, const std::optional<PeerIds>& ids) {
  if (clauses.empty() || !ids || !IdClausesHold(clauses, *ids)) return SocketDecision::kRefused;
  // For uid 1000 and exe "/bin/x", a peer with uid 1000 gets kNeedsProcess; one with uid 1001 was
  // already refused from its ids alone.
  return NeedsProcess(clauses) ? SocketDecision::kNeedsProcess : SocketDecision::kAdmitted;
}

}  // namespace privhelper::admission
