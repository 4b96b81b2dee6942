#include "platform/linux/peer_admission.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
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
  if (is_uid || TakeWord(rest, "gid")) {
    clause.kind = is_uid ? Clause::Kind::kUid : Clause::Kind::kGid;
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

class KernelPeerFacts final : public PeerFacts {
 public:
  // Nothing unless the socket is a connected Unix socket whose peer is still there.
  static std::optional<KernelPeerFacts> Gather(int socket_fd) {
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
    // The kernel hands the pidfd out close-on-exec.
    int raw_pidfd = -1;
    length = sizeof(raw_pidfd);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw_pidfd, &length) != 0) {
      return std::nullopt;
    }
    UniqueFd pidfd(raw_pidfd);
    if (length != sizeof(raw_pidfd) || !pidfd.valid()) return std::nullopt;
    auto pid = PidOfPidfd(pidfd.get());
    if (!pid || *pid <= 0 || *pid != cred.pid) return std::nullopt;
    return KernelPeerFacts(cred, *pid, std::move(pidfd));
  }

  std::uint32_t EffectiveUid() const override { return cred_.uid; }
  std::uint32_t EffectiveGid() const override { return cred_.gid; }

  std::optional<FileIdentity> Executable() override {
    if (!OpenExecutable()) return std::nullopt;
    struct stat st {};
    if (::fstat(exe_.get(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                        static_cast<std::uint64_t>(st.st_ino)};
  }

  std::optional<std::string> ExecutableDigest() override {
    if (!digest_ && OpenExecutable()) digest_ = Sha256Hex(exe_.get());
    return digest_;
  }

 private:
  KernelPeerFacts(const ucred& cred, long pid, UniqueFd pidfd)
      : cred_(cred), pid_(pid), pidfd_(std::move(pidfd)) {}

  // Opens the executable once through /proc, with the pid pinned by the pidfd.
  bool OpenExecutable() {
    if (exe_.valid()) return true;
    if (exe_failed_) return false;
    exe_failed_ = true;
    const std::string path = "/proc/" + std::to_string(pid_);
    UniqueFd dir = OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
    if (!dir.valid()) return false;
    // Alive after the open means the pid was not reused before it: the directory is
    // this process's, and stays bound to it even if the pid is reused later.
    if (!PidfdProcessAlive(pidfd_.get())) return false;
    UniqueFd exe = OpenAt(dir.get(), "exe", O_RDONLY);
    if (!exe.valid()) return false;
    exe_ = std::move(exe);
    exe_failed_ = false;
    return true;
  }

  ucred cred_;
  long pid_;
  UniqueFd pidfd_;
  UniqueFd exe_;
  bool exe_failed_ = false;
  std::optional<std::string> digest_;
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

bool PeerSatisfiesRequirement(int socket_fd, std::string_view requirement) {
  auto clauses = ParseRequirement(requirement);
  if (!clauses) return false;
  auto facts = KernelPeerFacts::Gather(socket_fd);
  if (!facts) return false;
  return Evaluate(*clauses, *facts);
}

}  // namespace privhelper::admission
