// What the kernel says about the peer of a socket and the process behind it: the facts
// the requirement language (policy/requirement.h) is judged over.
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
#include "policy/requirement.h"

namespace privhelper::admission {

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
std::optional<PeerIds> IdsOf(const std::optional<SocketPeer>& peer);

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
