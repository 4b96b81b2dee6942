// What the kernel says about the peer of a socket and the process behind it: the facts
// the requirement language (policy/requirement.h) is judged over.
#pragma once

#include <chrono>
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

// What one executable's digest may cost.
struct DigestBounds {
  std::int64_t max_size = std::int64_t{256} * 1024 * 1024;
  std::chrono::milliseconds max_time{5000};
};

// SHA-256 digests of executables, kept by file identity (device, inode, size,
// modification and change times): a file that changes in any of these, `touch`
// included, is hashed again, once. Each digest is bounded, so a peer that names a huge
// or slow executable costs a bounded part of its own thread: a file over the size is
// refused before any read, a digest that takes longer than the time is given up (and
// refuses the peer). Safe to use from many threads.
class DigestCache {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Hashes an open file, giving up at the deadline.
  using Compute = std::function<std::optional<std::string>(int fd, Deadline deadline)>;
  static constexpr std::size_t kCapacity = 64;
  using Bounds = DigestBounds;

  // `compute` defaults to SHA-256 in lowercase hex.
  explicit DigestCache(Compute compute = {}, Bounds bounds = {});

  // The digest of the open file `fd`; nothing when it cannot be read within the bounds.
  std::optional<std::string> DigestOf(int fd);

 private:
  // device, inode, size, mtime s, mtime ns, ctime s, ctime ns
  using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, std::int64_t,
                         std::int64_t, std::int64_t>;
  static std::optional<Key> KeyOf(int fd);

  Compute compute_;
  Bounds bounds_;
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
