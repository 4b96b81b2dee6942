/*
 * Answers questions about a Unix socket's peer by asking the kernel: socket options give the ids,
 * groups and pidfd, /proc gives a pidfd's pid and a process's open descriptors, and a netlink
 * query gives the inode of the other end. That inode is what the descriptor walk then looks for.
 * Failures leave their reason in errno, which callers act on: a missing pidfd option leads to the
 * fallback, while other errors refuse. Nothing is kept between calls.
 */
#include "platform/linux/peer_calls.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

// Older userspace headers lack it; the kernel has had it since 6.5.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace privhelper::admission {


// Ids are copied into 32-bit fields without a cast, so the widths must agree.
static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));

namespace {

// Fails with errno as a failed call leaves it, and EINVAL when the kernel answered with
// a length other than the option's.
bool Option(int socket_fd, int option, void* value, socklen_t size) {
  // The kernel writes back the length it filled. A short record must fail here, because the
  // callers zero their structs first and an unfilled uid would read as 0, which is root.
  socklen_t length = size;
  if (::getsockopt(socket_fd, SOL_SOCKET, option, value, &length) != 0) return false;
  if (length == size) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

int LinuxPeerCalls::SocketDomain(int socket_fd) {
  int domain = 0;
  // The -1 of a failed call equals no address family, so a caller comparing with AF_UNIX refuses.
  return Option(socket_fd, SO_DOMAIN, &domain, sizeof(domain)) ? domain : -1;
}

std::optional<PeerCredentials> LinuxPeerCalls::PeerIds(int socket_fd) {
  ucred cred{};
  if (!Option(socket_fd, SO_PEERCRED, &cred, sizeof(cred))) return std::nullopt;
  return PeerCredentials{static_cast<std::int32_t>(cred.pid), cred.uid, cred.gid};
}

// An empty list means the peer has no supplementary groups, while nothing means they are unknown.
// The first try has room for 16 groups, or 64 bytes. For a peer with 40, the kernel answers ERANGE
// and a length of 160, so the second try has room for 41.
std::optional<std::vector<std::uint32_t>> LinuxPeerCalls::PeerGroups(int socket_fd) {
  std::vector<gid_t> buffer(16);
  for (int attempt = 0; attempt < 2; ++attempt) {
    socklen_t length = static_cast<socklen_t>(buffer.size() * sizeof(gid_t));
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERGROUPS, buffer.data(), &length) == 0) {
      buffer.resize(length / sizeof(gid_t));
      return std::vector<std::uint32_t>(buffer.begin(), buffer.end());
    }
    if (errno != ERANGE) return std::nullopt;
    // The kernel says how much it needs.
    buffer.resize(length / sizeof(gid_t) + 1);
  }
  errno = ERANGE;
  return std::nullopt;
}

UniqueFd LinuxPeerCalls::PeerPidfd(int socket_fd) {
  // The kernel hands the pidfd out close-on-exec.
  int raw = -1;
  socklen_t length = sizeof(raw);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &raw, &length) != 0) return UniqueFd();
  UniqueFd pidfd(raw);
  if (length == sizeof(raw) && pidfd) return pidfd;
  // Closed before errno is set, since closing may overwrite it.
  pidfd.reset();
  errno = EINVAL;
  return UniqueFd();
}

UniqueFd LinuxPeerCalls::OpenPidfd(std::int32_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

std::optional<long> LinuxPeerCalls::PidfdPid(int pidfd) {
  // The path goes through /proc/self because the number is a descriptor of this process, not a
  // pid.
  const std::string path = "/proc/self/fdinfo/" + std::to_string(pidfd);
  std::string content;
  if (!ReadFileAt(AT_FDCWD, path.c_str(), content)) return std::nullopt;
  const auto pid = FindKeyValue(content, "Pid");
  const auto value = pid ? ParseInteger<long>(*pid) : std::nullopt;
  // Read, but not a pidfd's record.
  if (!value) errno = EINVAL;
  return value;
}

int LinuxPeerCalls::SignalPidfd(int pidfd, int signal) {
  // Signal 0 delivers nothing: the kernel only checks that the process exists and may be
  // signalled.
  return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 ? 0 : -1;
}

UniqueFd LinuxPeerCalls::OpenProcessDirectory(long pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return OpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

std::optional<std::uint64_t> LinuxPeerCalls::PeerSocketInode(int socket_fd) {
  struct stat own {};
  if (::fstat(socket_fd, &own) != 0) return std::nullopt;
  if (!S_ISSOCK(own.st_mode)) {
    errno = ENOTSOCK;
    return std::nullopt;
  }
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } message{};
  // The 16-byte header needs no padding before the request, so the struct's size is the message
  // length.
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
  const ssize_t sent = RetryEintr([&] {
    return ::sendto(diag.get(), &message, sizeof(message), 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel));
  });
  if (sent != static_cast<ssize_t>(sizeof(message))) {
    // A short send sets no errno, so one is supplied.
    if (sent >= 0) errno = EPROTO;
    return std::nullopt;
  }
  // Aligned because the reply's headers are read in place.
  alignas(nlmsghdr) char buffer[8192];
  const ssize_t n = RetryEintr([&] { return ::recv(diag.get(), buffer, sizeof(buffer), 0); });
  if (n <= 0) {
    if (n == 0) errno = EPROTO;
    return std::nullopt;
  }
  auto* reply = reinterpret_cast<nlmsghdr*>(buffer);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(reply, left); reply = NLMSG_NEXT(reply, left)) {
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
      // The kernel's refusal carries its errno, negated.
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
      // An error record with code 0 is an acknowledgement, not a refusal, and counts as an
      // unexpected reply.
      const bool refused = reply->nlmsg_type == NLMSG_ERROR &&
                           reply->nlmsg_len >= NLMSG_LENGTH(sizeof(*error)) && error->error < 0;
      errno = refused ? -error->error : EPROTO;
      return std::nullopt;
    }
    auto* diag_msg = static_cast<unix_diag_msg*>(NLMSG_DATA(reply));
    // The request carries only 32 bits of the inode. Comparing with the full number keeps a reply
    // about another socket from being taken for this one.
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(*diag_msg)) || diag_msg->udiag_ino != own.st_ino) {
      continue;
    }
    // A 40-byte reply, less 16 for the header and 16 for the fixed part, leaves 8: one attribute
    // header and a 4-byte inode.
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
  errno = ENOTCONN;
  return std::nullopt;
}

int LinuxPeerCalls::ProcessHoldsSocket(int proc_dir, std::uint64_t inode) {
  UniqueFd fds = OpenAt(proc_dir, "fd", O_RDONLY | O_DIRECTORY);
  if (!fds) return -1;
  DIR* listing = ::fdopendir(fds.get());
  if (listing == nullptr) {
    const int error = errno;
    fds.reset();
    errno = error;
    return -1;
  }
  // The directory stream owns the descriptor from here, and closedir closes it.
  fds.release();
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const auto deadline = std::chrono::steady_clock::now() + kDescriptorScanTime;
  int found = 0;
  int scanned = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (++scanned > kMaxDescriptorsScanned) {
      found = -1;
      errno = E2BIG;
      break;
    }
    // The clock is read once every 64 entries to keep the walk cheap.
    if (scanned % 64 == 0 && std::chrono::steady_clock::now() > deadline) {
      found = -1;
      errno = ETIMEDOUT;
      break;
    }
    char target[64];
    // The target is not null-terminated, so the length counts. The longest wanted text is 29
    // bytes, so a target cut at 64 cannot match by mistake. Entries that are not links, such as
    // "." and "..", fail here and are passed over.
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = 1;
      break;
    }
  }
  // Saved because closedir may change it. It has meaning only when the result is -1.
  const int error = errno;
  ::closedir(listing);
  errno = error;
  return found;
}

LinuxPeerCalls& KernelPeerCalls() {
  static LinuxPeerCalls calls;
  return calls;
}

}  // namespace privhelper::admission
