// Admission of a peer by what the kernel says about the process behind the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace privhelper::admission {

// True only when every clause of `requirement` holds for the peer of the connected
// socket `socket_fd`. A requirement that does not parse, or a fact that cannot be
// established, refuses the peer.
bool PeerSatisfiesRequirement(int socket_fd, std::string_view requirement);

// The pieces below are exposed so the rules can be exercised without a real peer.

struct Clause {
  enum class Kind { kUid, kGid, kExe, kSha256 };
  Kind kind = Kind::kUid;
  std::uint32_t id = 0;  // kUid, kGid
  std::string text;      // kExe: an absolute path; kSha256: 64 lowercase hex digits

  bool operator==(const Clause&) const = default;
};

// Clauses joined by exactly " and ":
//   uid N | gid N | exe "PATH" | sha256 "HEX"
// N is a decimal without sign or leading zeros, at most 4294967294 ((uid_t)-1 is
// never a real id). PATH is absolute and holds no quote or NUL. HEX is 64 hex digits
// in either case. Nothing when any of it is off.
std::optional<std::vector<Clause>> ParseRequirement(std::string_view requirement);

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileIdentity&) const = default;
};

// What is known about a peer. The executable facts are asked for only when a clause
// needs them; nothing means they cannot be established.
class PeerFacts {
 public:
  virtual ~PeerFacts() = default;
  virtual std::uint32_t EffectiveUid() const = 0;
  virtual std::uint32_t EffectiveGid() const = 0;
  virtual std::optional<FileIdentity> Executable() = 0;
  // Lowercase hex.
  virtual std::optional<std::string> ExecutableDigest() = 0;
};

// True when there is at least one clause and every clause holds. Ids are checked
// first, then executables, then digests, stopping at the first that fails, so the
// executable is hashed only when everything else already holds. An `exe` path is
// compared as stat() sees it now, links followed.
bool Evaluate(const std::vector<Clause>& clauses, PeerFacts& facts);

}  // namespace privhelper::admission
