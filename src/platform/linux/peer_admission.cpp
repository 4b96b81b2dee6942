#include "platform/linux/peer_admission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "base/sha256.h"
#include "platform/linux/sys.h"

namespace privhelper::admission {
namespace {

// Clause ids and peer ids are both held as 32-bit unsigned values, so a wider system type would be
// cut short before the comparison.
static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));


// ---- Facts from the kernel ------------------------------------------------------------

std::optional<std::string> Sha256Hex(int fd, DigestCache::Deadline deadline) {
  Sha256 sha;
  std::array<unsigned char, 16 * 1024> buffer;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    sha.Update(buffer.data(), static_cast<std::size_t>(n));
    offset += n;
  }
  return HexOf(sha.Finish());
}

// As the requirement's author means the path: links followed.
std::optional<FileIdentity> IdentityOfPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class KernelPeerFacts final : public PeerFacts {
 public:
  // Pins the process behind the socket whose ids are `peer`: nothing unless it is
  // still there and pinned by a pidfd.
  static std::optional<KernelPeerFacts> Gather(int socket_fd, const SocketPeer& peer,
                                               const std::vector<Clause>& clauses,
                                               DigestCache& digests, PidfdSource source,
                                               PeerCalls& calls) {
    UniqueFd pidfd;
    bool from_socket = false;
    if (source == PidfdSource::kAuto) {
      pidfd = calls.PeerPidfd(socket_fd);
      // Only a kernel without the option takes the fallback: any other failure (the
      // peer gone, a security module saying no) refuses.
      if (pidfd) {
        from_socket = true;
      } else if (errno != ENOPROTOOPT) {
        return std::nullopt;
      }
    }
    if (!from_socket) {
      pidfd = calls.OpenPidfd(peer.credentials.pid);
      if (!pidfd) return std::nullopt;
    }
    auto pid = calls.PidfdPid(pidfd.get());
    // The pidfd and the socket credentials must name the same process; otherwise the ids already
    // checked would belong to one process and the executable to another.
    if (!pid || *pid <= 0 || *pid != peer.credentials.pid) return std::nullopt;
    // The /proc directory, opened while the pidfd shows the process alive, is that
    // process's for good, even if the pid is reused later.
    UniqueFd proc_dir = calls.OpenProcessDirectory(*pid);
    // Signal 0 delivers nothing and only tests that the process still exists. It has to come after
    // the directory is opened: a process alive now was alive then, so the pid had not passed to
    // another.
    if (!proc_dir || calls.SignalPidfd(pidfd.get(), 0) != 0) return std::nullopt;
    if (!from_socket) {
      // A pid may have been reused since the connect: only a process that holds the
      // other end of this very connection is the peer.
      auto peer_inode = calls.PeerSocketInode(socket_fd);
      if (!peer_inode || calls.ProcessHoldsSocket(proc_dir.get(), *peer_inode) != 1) {
        return std::nullopt;
      }
    }
    KernelPeerFacts facts(peer, std::move(pidfd), std::move(proc_dir), digests);
    for (const Clause& clause : clauses) {
      // Resolves the paths now, so `NamedFile` is a plain lookup later. A path that cannot be
      // examined is stored as nullopt, which makes its clause fail.
      if (clause.kind == Clause::Kind::kExe) facts.named_[clause.text] = IdentityOfPath(clause.text);
    }
    return facts;
  }

  std::uint32_t EffectiveUid() const override { return peer_.credentials.uid; }
  std::uint32_t EffectiveGid() const override { return peer_.credentials.gid; }
  std::optional<std::vector<std::uint32_t>> Groups() const override { return peer_.groups; }

  std::optional<FileIdentity> Executable() override {
    if (!OpenExecutable()) return std::nullopt;
    struct stat st {};
    // The identity is taken from the open descriptor, the same one `ExecutableDigest` hashes, so
    // both answers concern a single file.
    if (::fstat(exe_.get(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }

  std::optional<std::string> ExecutableDigest() override {
    if (!OpenExecutable()) return std::nullopt;
    return digests_->DigestOf(exe_.get());
  }

  std::optional<FileIdentity> NamedFile(const std::string& path) const override {
    const auto it = named_.find(path);
    // An unknown path and one that could not be examined give the same empty result.
    return it == named_.end() ? std::nullopt : it->second;
  }

  std::int32_t Pid() const override { return peer_.credentials.pid; }

  std::optional<std::uint64_t> StartTime() override {
    std::string stat;
    if (!ReadFileAt(proc_dir_.get(), "stat", stat)) return std::nullopt;
    // The name may hold spaces and parentheses: the fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 1);
    // Field 3 (state) is the first after the name; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
      const std::size_t start = rest.find_first_not_of(' ');
      if (start == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(start);
      rest.remove_prefix(std::min(rest.size(), rest.find(' ')));
    }
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    return ParseInteger<std::uint64_t>(rest.substr(0, rest.find_first_of(" \n")));
  }

 private:
  KernelPeerFacts(const SocketPeer& peer, UniqueFd pidfd, UniqueFd proc_dir, DigestCache& digests)
      : peer_(peer), pidfd_(std::move(pidfd)), proc_dir_(std::move(proc_dir)), digests_(&digests) {}

  // Opens the executable once, through the process's own /proc directory.
  bool OpenExecutable() {
    if (exe_) return true;
    // A failure is remembered too, so the open is attempted once and every clause sees the same
    // outcome.
    if (exe_failed_) return false;
    exe_ = OpenAt(proc_dir_.get(), "exe", O_RDONLY);
    exe_failed_ = !exe_;
    return !exe_failed_;
  }

  SocketPeer peer_;
  UniqueFd pidfd_;
  UniqueFd proc_dir_;
  DigestCache* digests_;
  UniqueFd exe_;
  bool exe_failed_ = false;
  std::map<std::string, std::optional<FileIdentity>> named_;
};

}  // namespace

std::optional<SocketPeer> ReadSocketPeer(int socket_fd, bool want_groups, PeerCalls& calls) {
  if (calls.SocketDomain(socket_fd) != AF_UNIX) return std::nullopt;
  const auto cred = calls.PeerIds(socket_fd);
  // An id of -1 means "none", and a pid of 0 is what the kernel gives for a peer outside this pid
  // namespace. Neither identifies a process that can be judged.
  if (!cred || cred->pid <= 0 || cred->uid == static_cast<std::uint32_t>(-1) ||
      cred->gid == static_cast<std::uint32_t>(-1)) {
    return std::nullopt;
  }
  SocketPeer peer;
  peer.credentials = *cred;
  // Groups are fetched only if a clause asks for them; a failed fetch leaves them empty and
  // refuses the peer only if its gid does not already match.
  if (want_groups) peer.groups = calls.PeerGroups(socket_fd);
  return peer;
}

std::optional<PeerIds> IdsOf(const std::optional<SocketPeer>& peer) {
  if (!peer) return std::nullopt;
  return PeerIds{peer->credentials.pid, peer->credentials.uid, peer->credentials.gid, peer->groups};
}

SocketDecision DecideBySocket(int socket_fd, const std::vector<Clause>& clauses, PeerCalls& calls) {
  if (clauses.empty()) return SocketDecision::kRefused;
  return DecideByIds(clauses, IdsOf(ReadSocketPeer(socket_fd, WantsGroups(clauses), calls)));
}

DigestCache::DigestCache(Compute compute, Bounds bounds)
    : compute_(compute ? std::move(compute) : Compute(&Sha256Hex)), bounds_(bounds) {}

std::optional<DigestCache::Key> DigestCache::KeyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // Size and both timestamps are part of the key, so rewriting a file in place leads to a new
  // entry. The change time matters because a program can set the modification time back but not
  // this one.
  return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
             st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<std::string> DigestCache::DigestOf(int fd) {
  const auto key = KeyOf(fd);
  if (!key || std::get<2>(*key) > bounds_.max_size) return std::nullopt;
  {
    std::lock_guard hold(lock_);
    if (auto it = digests_.find(*key); it != digests_.end()) return it->second;
  }
  auto digest = compute_(fd, std::chrono::steady_clock::now() + bounds_.max_time);
  // A file that changed while it was read is not remembered.
  if (!digest || KeyOf(fd) != key) return digest;
  std::lock_guard hold(lock_);
  if (digests_.size() >= kCapacity) digests_.erase(digests_.begin());
  digests_.emplace(*key, *digest);
  return digest;
}

bool PeerSatisfies(int socket_fd, const std::vector<Clause>& clauses, DigestCache& digests,
                   PidfdSource source, PeerCalls& calls) {
  if (clauses.empty()) return false;
  // The ids first: a peer they refuse costs no look at its process.
  const auto peer = ReadSocketPeer(socket_fd, WantsGroups(clauses), calls);
  const SocketDecision decision = DecideByIds(clauses, IdsOf(peer));
  if (decision != SocketDecision::kNeedsProcess) return decision == SocketDecision::kAdmitted;
  auto facts = KernelPeerFacts::Gather(socket_fd, *peer, clauses, digests, source, calls);
  if (!facts) return false;
  return Evaluate(clauses, *facts);
}

std::unique_ptr<PeerFacts> PinPeer(int socket_fd, const SocketPeer& peer,
                                   const std::vector<Clause>& exe_clauses, DigestCache& digests,
                                   PidfdSource source, PeerCalls& calls) {
  auto facts = KernelPeerFacts::Gather(socket_fd, peer, exe_clauses, digests, source, calls);
  if (!facts) return nullptr;
  return std::make_unique<KernelPeerFacts>(std::move(*facts));
}

}  // namespace privhelper::admission
