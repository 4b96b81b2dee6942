// Admission of a peer by what the kernel says about the process behind the socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/linux/peer_calls.h"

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

// What is known about a peer. The executable facts are asked for only when a clause
// needs them; nothing means they cannot be established.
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

// Does an `exe` or `sha256` clause need the peer's process to be pinned and read?
bool NeedsProcess(const std::vector<Clause>& clauses);

// True when there is at least one clause and every clause holds. Ids are checked
// first, then executables, then digests, stopping at the first that fails, so the
// executable is hashed only when everything else already holds. An `exe` clause holds
// when the executable is the file its path named (NamedFile). `group N` holds when N
// is the effective gid or one of the supplementary groups. Touches nothing but
// `facts`.
bool Evaluate(const std::vector<Clause>& clauses, PeerFacts& facts);

// SHA-256 digests of executables, kept by file identity (device, inode, size,
// modification and change times): a file that changes in any of these is hashed
// again. Safe to use from many threads.
class DigestCache {
 public:
  using Compute = std::function<std::optional<std::string>(int fd)>;
  static constexpr std::size_t kCapacity = 64;

  // `compute` hashes an open file; the default is SHA-256 in lowercase hex.
  explicit DigestCache(Compute compute = {});

  // The digest of the open file `fd`; nothing when it cannot be read.
  std::optional<std::string> DigestOf(int fd);

 private:
  // device, inode, size, mtime s, mtime ns, ctime s, ctime ns
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t, std::int64_t>;
  static std::optional<Key> KeyOf(int fd);

  Compute compute_;
  std::mutex lock_;
  std::map<Key, std::string> digests_;
};

// Sets up the digest library without an exit-time handler: a peer thread still
// checking while the process exits must not find it torn down. Call once, before any
// digest is taken.
void InitializeDigests();

// How the process behind the socket is pinned.
enum class PidfdSource {
  // The kernel's SO_PEERPIDFD (Linux 6.5 and later), else the fallback.
  kAuto,
  // pidfd_open on the SO_PEERCRED pid, accepted only once that process is shown to
  // hold the other end of this connection (its descriptor table is read).
  kPeercredFallback,
};

// What the socket alone says about its peer: its ids at connect time.
struct SocketPeer {
  PeerCredentials credentials;
  std::optional<std::vector<std::uint32_t>> groups;  // nothing when unknown
};

// A Unix socket's peer ids from SO_PEERCRED (and SO_PEERGROUPS when `want_groups`);
// nothing when the socket has no such peer or the kernel's record is unusable.
std::optional<SocketPeer> ReadSocketPeer(int socket_fd, bool want_groups, PeerCalls& calls);

enum class SocketDecision {
  kRefused,       // an id clause fails, or the ids cannot be read
  kAdmitted,      // every clause is an id clause, and each holds
  kNeedsProcess,  // the ids hold; an exe or sha256 clause still needs the process
};

// The decision the socket alone allows: cheap, no look at the peer's process, so it
// can be taken on the accepting thread.
SocketDecision DecideBySocket(int socket_fd, const std::vector<Clause>& clauses,
                              PeerCalls& calls = KernelPeerCalls());

// True only when every clause holds for the peer of the connected socket
// `socket_fd`. A fact that cannot be established refuses the peer. The ids are
// decided first, from the socket alone; the peer's process is pinned only when an
// `exe` or `sha256` clause needs it.
bool PeerSatisfies(int socket_fd, const std::vector<Clause>& clauses, DigestCache& digests,
                   PidfdSource source = PidfdSource::kAuto, PeerCalls& calls = KernelPeerCalls());

// Pins the process behind the socket whose ids are `peer` once, for any number of
// requirements: `exe_clauses` holds every exe clause among them. Nothing unless it is
// still there and pinned by a pidfd (as PeerSatisfies pins it).
std::unique_ptr<PeerFacts> PinPeer(int socket_fd, const SocketPeer& peer,
                                   const std::vector<Clause>& exe_clauses, DigestCache& digests,
                                   PidfdSource source = PidfdSource::kAuto,
                                   PeerCalls& calls = KernelPeerCalls());

}  // namespace privhelper::admission
