// The requirement language: the clauses a client must satisfy, parsed from text and
// judged over facts about the peer that the platform layer gathers. Pure.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privhelper::admission {

struct Clause {
  enum class Kind { kUid, kGid, kGroup, kExe, kSha256 };
  Kind kind = Kind::kUid;
  std::uint32_t id = 0;  // kUid, kGid, kGroup
  std::string text;      // kExe: an absolute path; kSha256: 64 lowercase hex digits

  bool operator==(const Clause&) const = default;
};

// Clauses joined by exactly " and ":
//   uid N | gid N | group N | exe "PATH" | sha256 "HEX"
// N is a decimal without sign or leading zeros, at most 4294967294 ((uid_t)-1 is
// never a real id). PATH is absolute and holds no quote or NUL. HEX is 64 hex digits
// in either case. Nothing when any of it is off.
std::optional<std::vector<Clause>> ParseRequirement(std::string_view requirement);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// What the socket says of its peer at connect time.
struct PeerIds {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::vector<std::uint32_t>> groups;  // supplementary; nothing when unknown
};

// What is known about a pinned peer. The executable facts are asked for only when a
// clause needs them; nothing means they cannot be established.
class PeerFacts {
 public:
  virtual ~PeerFacts() = default;
  virtual std::uint32_t EffectiveUid() const = 0;
  virtual std::uint32_t EffectiveGid() const = 0;
  // The supplementary groups at connect time; nothing when unknown.
  virtual std::optional<std::vector<std::uint32_t>> Groups() const = 0;
  virtual std::optional<FileIdentity> Executable() = 0;
  // Lowercase hex.
  virtual std::optional<std::string> ExecutableDigest() = 0;
  // What stat() said of a path an `exe` clause names (links followed), taken when the
  // facts were gathered; nothing when it could not be stat'ed.
  virtual std::optional<FileIdentity> NamedFile(const std::string& path) const = 0;
  // The pinned process's pid and its start time in clock ticks since boot (field 22 of
  // its /proc stat), as polkit names a process; nothing when unknown.
  virtual std::int32_t Pid() const { return 0; }
  virtual std::optional<std::uint64_t> StartTime() { return std::nullopt; }
};

// Do the uid, gid and group clauses hold for these ids? `groups` (the supplementary
// groups, nothing when unknown) is asked for only when a group clause needs them.
bool IdClausesHold(const std::vector<Clause>& clauses, std::uint32_t uid, std::uint32_t gid,
                   const std::function<std::optional<std::vector<std::uint32_t>>()>& groups);
bool IdClausesHold(const std::vector<Clause>& clauses, const PeerIds& ids);

// Does an `exe` or `sha256` clause need the peer's process to be pinned and read?
bool NeedsProcess(const std::vector<Clause>& clauses);
// Does a `group` clause need the supplementary groups?
bool WantsGroups(const std::vector<Clause>& clauses);

// True when there is at least one clause and every clause holds. Ids are checked
// first, then executables, then digests, stopping at the first that fails, so the
// executable is hashed only when everything else already holds. An `exe` clause holds
// when the executable is the file its path named (NamedFile). `group N` holds when N
// is the effective gid or one of the supplementary groups. Touches nothing but
// `facts`.
bool Evaluate(const std::vector<Clause>& clauses, PeerFacts& facts);

enum class SocketDecision {
  kRefused,       // an id clause fails, or the ids cannot be read
  kAdmitted,      // every clause is an id clause, and each holds
  kNeedsProcess,  // the ids hold; an exe or sha256 clause still needs the process
};

// The decision the ids alone allow (nothing: they could not be read).
SocketDecision DecideByIds(const std::vector<Clause>& clauses, const std::optional<PeerIds>& ids);

}  // namespace privhelper::admission
