// What the kernel says about the process behind a Unix socket, as our own services, so
// each answer can be failed or changed on purpose in tests. A failure answers -1, an
// invalid descriptor or nothing, with errno set to what the kernel said; where the
// kernel answered in a form we do not expect, EINVAL (an option or record of another
// size or shape) or EPROTO (a diagnostics reply of another kind).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/sys.h"

namespace privhelper::admission {

struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

class PeerCalls {
 public:
  virtual ~PeerCalls() = default;
  // The socket's address family: getsockopt(SOL_SOCKET, SO_DOMAIN).
  virtual int SocketDomain(int socket_fd) = 0;
  // The peer's ids at connect time: getsockopt(SOL_SOCKET, SO_PEERCRED).
  virtual std::optional<PeerCredentials> PeerIds(int socket_fd) = 0;
  // Its supplementary groups at connect time: getsockopt(SOL_SOCKET, SO_PEERGROUPS).
  virtual std::optional<std::vector<std::uint32_t>> PeerGroups(int socket_fd) = 0;
  // A pidfd of the peer: getsockopt(SOL_SOCKET, SO_PEERPIDFD), Linux 6.5 and later.
  virtual privhelper::UniqueFd PeerPidfd(int socket_fd) = 0;
  // A pidfd of the process `pid`: pidfd_open(pid, 0).
  virtual privhelper::UniqueFd OpenPidfd(std::int32_t pid) = 0;
  // The process a pidfd pins, from the "Pid:" field of /proc/self/fdinfo/PIDFD (open,
  // read): 0 or less once the process is gone.
  virtual std::optional<long> PidfdPid(int pidfd) = 0;
  // 0 once sent, -1 otherwise: pidfd_send_signal(pidfd, signal, NULL, 0).
  virtual int SignalPidfd(int pidfd, int signal) = 0;
  // The process's /proc directory: open("/proc/PID", O_DIRECTORY).
  virtual privhelper::UniqueFd OpenProcessDirectory(long pid) = 0;
  // The inode of the socket at the other end: fstat, then a NETLINK_SOCK_DIAG
  // SOCK_DIAG_BY_FAMILY request with UDIAG_SHOW_PEER; ENOTCONN when it names no peer.
  virtual std::optional<std::uint64_t> PeerSocketInode(int socket_fd) = 0;
  // 1 when the process of PROC_DIR holds the socket `inode`, 0 when it does not, -1
  // when its descriptor table cannot be opened: openat(PROC_DIR, "fd"), fdopendir,
  // readlinkat of each entry. The peer chooses how many descriptors it holds, so the
  // walk is bounded: -1 with errno E2BIG past kMaxDescriptorsScanned entries, ETIMEDOUT
  // past kDescriptorScanTime.
  virtual int ProcessHoldsSocket(int proc_dir, std::uint64_t inode) = 0;
  static constexpr int kMaxDescriptorsScanned = 4096;
  static constexpr std::chrono::milliseconds kDescriptorScanTime{250};
};

// The services as the running kernel answers them.
class LinuxPeerCalls : public PeerCalls {
 public:
  int SocketDomain(int socket_fd) override;
  std::optional<PeerCredentials> PeerIds(int socket_fd) override;
  std::optional<std::vector<std::uint32_t>> PeerGroups(int socket_fd) override;
  privhelper::UniqueFd PeerPidfd(int socket_fd) override;
  privhelper::UniqueFd OpenPidfd(std::int32_t pid) override;
  std::optional<long> PidfdPid(int pidfd) override;
  int SignalPidfd(int pidfd, int signal) override;
  privhelper::UniqueFd OpenProcessDirectory(long pid) override;
  std::optional<std::uint64_t> PeerSocketInode(int socket_fd) override;
  int ProcessHoldsSocket(int proc_dir, std::uint64_t inode) override;
};

// One for the process; it keeps no state.
LinuxPeerCalls& KernelPeerCalls();

}  // namespace privhelper::admission
