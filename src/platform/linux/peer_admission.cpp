#include "platform/linux/peer_admission.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/linux/sys.h"

// Older userspace headers lack it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace privhelper::admission {
namespace {

static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));

using linux_platform::OpenAt;
using linux_platform::ReadFileAt;
using linux_platform::RetryEintr;
using linux_platform::UniqueFd;

// ---- Parsing -------------------------------------------------------------------------

constexpr std::string_view kSeparator = " and ";
constexpr std::uint32_t kMaxId = std::numeric_limits<std::uint32_t>::max() - 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<char> LowerHexDigit(char c) {
  if (IsDigit(c) || (c >= 'a' && c <= 'f')) return c;
  if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
  return std::nullopt;
}

std::optional<std::uint32_t> TakeId(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && IsDigit(rest[n])) ++n;
  if (n == 0 || (n > 1 && rest[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  if (ec != std::errc() || end != rest.data() + n || value > kMaxId) return std::nullopt;
  rest.remove_prefix(n);
  return static_cast<std::uint32_t>(value);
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
      clause.text.push_back(*lower);
    }
    return clause;
  }
  return std::nullopt;
}

// ---- Facts from the kernel ------------------------------------------------------------

// The pid a pidfd stands for in our /proc; 0 or less once the process is gone.
std::optional<long> PidOfPidfd(int pidfd) {
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  std::string content;
  if (!ReadFileAt(AT_FDCWD, path.c_str(), content)) return std::nullopt;
  constexpr std::string_view kKey = "Pid:";
  std::string_view rest = content;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (line.substr(0, kKey.size()) != kKey) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    long pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    if (ec != std::errc() || end != line.data() + line.size()) return std::nullopt;
    return pid;
  }
  return std::nullopt;
}

bool PidfdProcessAlive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::optional<std::string> Sha256Hex(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 16 * 1024> buffer;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = RetryEintr([&] { return ::pread(fd, buffer.data(), buffer.size(), offset); });
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
      return std::nullopt;
    }
    offset += n;
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1 || length != 32) {
    return std::nullopt;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

// The inode of the socket at the other end of the connected Unix socket `socket_fd`,
// as the kernel's socket diagnostics report it.
std::optional<std::uint64_t> PeerSocketInode(int socket_fd) {
  struct stat own {};
  if (::fstat(socket_fd, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_UNIX;
  message.request.udiag_states = ~0u;
  message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
  message.request.udiag_show = UDIAG_SHOW_PEER;
  message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // no cookie check
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (RetryEintr([&] {
        return ::sendto(diag.get(), &message, sizeof(message), 0,
                        reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
      }) != static_cast<ssize_t>(sizeof(message))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = RetryEintr([&] { return ::recv(diag.get(), buffer, sizeof(buffer), 0); });
  if (n <= 0) return std::nullopt;
  auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    auto* diag_msg = static_cast<unix_diag_msg*>(NLMSG_DATA(reply));
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(*diag_msg)) || diag_msg->udiag_ino != own.st_ino) {
      continue;
    }
    int attributes = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(*diag_msg)));
    for (auto* attribute = reinterpret_cast<rtattr*>(diag_msg + 1); RTA_OK(attribute, attributes);
         attribute = RTA_NEXT(attribute, attributes)) {
      if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
        std::uint32_t peer = 0;
        std::memcpy(&peer, RTA_DATA(attribute), sizeof(peer));
        return peer;
      }
    }
  }
  return std::nullopt;
}

// Does the process whose /proc directory is `proc_dir` hold the socket `inode`?
bool HoldsSocket(int proc_dir, std::uint64_t inode) {
  UniqueFd fds = OpenAt(proc_dir, "fd", O_RDONLY | O_DIRECTORY);
  if (!fds) return false;
  DIR* listing = ::fdopendir(fds.get());
  if (listing == nullptr) return false;
  fds.release();
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* entry = ::readdir(listing)) {
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

class KernelPeerFacts final : public PeerFacts {
 public:
  // Nothing unless the socket is a connected Unix socket whose peer process is still
  // there and pinned by a pidfd.
  static std::optional<KernelPeerFacts> Gather(int socket_fd, DigestCache& digests,
                                               PidfdSource source) {
    int domain = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 ||
        length != sizeof(domain) || domain != AF_UNIX) {
      return std::nullopt;
    }
    ucred cred{};
    length = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
        length != sizeof(cred) || cred.pid <= 0 || cred.uid == static_cast<uid_t>(-1) ||
        cred.gid == static_cast<gid_t>(-1)) {
      return std::nullopt;
    }
    UniqueFd pidfd;
    bool from_socket = false;
    if (source == PidfdSource::kAuto) {
      // The kernel hands the pidfd out close-on-exec.
      int raw_pidfd = -1;
      length = sizeof(raw_pidfd);
      if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &length) == 0) {
        pidfd.reset(raw_pidfd);
        if (length != sizeof(raw_pidfd) || !pidfd) return std::nullopt;
        from_socket = true;
      } else if (errno != ENOPROTOOPT) {
        return std::nullopt;
      }
    }
    if (!from_socket) {
      pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0)));
      if (!pidfd) return std::nullopt;
    }
    auto pid = PidOfPidfd(pidfd.get());
    if (!pid || *pid <= 0 || *pid != cred.pid) return std::nullopt;
    // The /proc directory, opened while the pidfd shows the process alive, is that
    // process's for good, even if the pid is reused later.
    const std::string path = "/proc/" + std::to_string(*pid);
    UniqueFd proc_dir = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!proc_dir || !PidfdProcessAlive(pidfd.get())) return std::nullopt;
    if (!from_socket) {
      // A pid may have been reused since the connect: only a process that holds the
      // other end of this very connection is the peer.
      auto peer_inode = PeerSocketInode(socket_fd);
      if (!peer_inode || !HoldsSocket(proc_dir.get(), *peer_inode)) return std::nullopt;
    }
    return KernelPeerFacts(cred, GroupsOf(socket_fd), std::move(pidfd), std::move(proc_dir), digests);
  }

  std::uint32_t EffectiveUid() const override { return cred_.uid; }
  std::uint32_t EffectiveGid() const override { return cred_.gid; }
  std::optional<std::vector<std::uint32_t>> Groups() const override { return groups_; }

  std::optional<FileIdentity> Executable() override {
    if (!OpenExecutable()) return std::nullopt;
    struct stat st {};
    if (::fstat(exe_.get(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }

  std::optional<std::string> ExecutableDigest() override {
    if (!OpenExecutable()) return std::nullopt;
    return digests_->DigestOf(exe_.get());
  }

 private:
  KernelPeerFacts(const ucred& cred, std::optional<std::vector<std::uint32_t>> groups,
                  UniqueFd pidfd, UniqueFd proc_dir, DigestCache& digests)
      : cred_(cred),
        groups_(std::move(groups)),
        pidfd_(std::move(pidfd)),
        proc_dir_(std::move(proc_dir)),
        digests_(&digests) {}

  // The groups the kernel recorded at connect time.
  static std::optional<std::vector<std::uint32_t>> GroupsOf(int socket_fd) {
    std::vector<gid_t> groups(16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
      if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
        groups.resize(length / sizeof(gid_t));
        return std::vector<std::uint32_t>(groups.begin(), groups.end());
      }
      if (errno != ERANGE) return std::nullopt;
      groups.resize(length / sizeof(gid_t) + 1);
    }
    return std::nullopt;
  }

  // Opens the executable once, through the process's own /proc directory.
  bool OpenExecutable() {
    if (exe_) return true;
    if (exe_failed_) return false;
    exe_ = OpenAt(proc_dir_.get(), "exe", O_RDONLY);
    exe_failed_ = !exe_;
    return !exe_failed_;
  }

  ucred cred_;
  std::optional<std::vector<std::uint32_t>> groups_;
  UniqueFd pidfd_;
  UniqueFd proc_dir_;
  DigestCache* digests_;
  UniqueFd exe_;
  bool exe_failed_ = false;
};

}  // namespace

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

bool Evaluate(const std::vector<Clause>& clauses, PeerFacts& facts) {
  if (clauses.empty()) return false;
  for (const Clause& clause : clauses) {
    if (clause.kind == Clause::Kind::kUid && facts.EffectiveUid() != clause.id) return false;
    if (clause.kind == Clause::Kind::kGid && facts.EffectiveGid() != clause.id) return false;
    if (clause.kind == Clause::Kind::kGroup && facts.EffectiveGid() != clause.id) {
      const auto groups = facts.Groups();
      if (!groups || std::find(groups->begin(), groups->end(), clause.id) == groups->end()) {
        return false;
      }
    }
  }
  for (const Clause& clause : clauses) {
    if (clause.kind != Clause::Kind::kExe) continue;
    auto actual = facts.Executable();
    if (!actual) return false;
    struct stat st {};
    if (::stat(clause.text.c_str(), &st) != 0) return false;
    const FileIdentity wanted{static_cast<std::uint64_t>(st.st_dev),
                              static_cast<std::uint64_t>(st.st_ino)};
    if (*actual != wanted) return false;
  }
  for (const Clause& clause : clauses) {
    if (clause.kind != Clause::Kind::kSha256) continue;
    auto digest = facts.ExecutableDigest();
    if (!digest || *digest != clause.text) return false;
  }
  return true;
}

DigestCache::DigestCache(Compute compute)
    : compute_(compute ? std::move(compute) : Compute(&Sha256Hex)) {}

std::optional<DigestCache::Key> DigestCache::KeyOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return Key{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
             static_cast<std::int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
             st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<std::string> DigestCache::DigestOf(int fd) {
  const auto key = KeyOf(fd);
  if (!key) return std::nullopt;
  {
    std::lock_guard hold(lock_);
    if (auto it = digests_.find(*key); it != digests_.end()) return it->second;
  }
  auto digest = compute_(fd);
  // A file that changed while it was read is not remembered.
  if (!digest || KeyOf(fd) != key) return digest;
  std::lock_guard hold(lock_);
  if (digests_.size() >= kCapacity) digests_.erase(digests_.begin());
  digests_.emplace(*key, *digest);
  return digest;
}

void InitializeDigests() { (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

bool PeerSatisfies(int socket_fd, const std::vector<Clause>& clauses, DigestCache& digests,
                   PidfdSource source) {
  if (clauses.empty()) return false;
  auto facts = KernelPeerFacts::Gather(socket_fd, digests, source);
  if (!facts) return false;
  return Evaluate(clauses, *facts);
}

}  // namespace privhelper::admission
