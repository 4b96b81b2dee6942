// The kernel calls that identify the process behind a Unix socket, one method a call,
// named after it, so each can be traced to its manual page and failed on purpose in
// tests. Every method answers 0 or the errno the call failed with, unless it says
// otherwise.
#pragma once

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
  // getsockopt(SOL_SOCKET, SO_DOMAIN).
  virtual int getsockopt_so_domain(int socket_fd, int& domain) = 0;
  // getsockopt(SOL_SOCKET, SO_PEERCRED): the peer's ids at connect time.
  virtual int getsockopt_so_peercred(int socket_fd, PeerCredentials& credentials) = 0;
  // getsockopt(SOL_SOCKET, SO_PEERGROUPS): its supplementary groups at connect time.
  virtual int getsockopt_so_peergroups(int socket_fd, std::vector<std::uint32_t>& groups) = 0;
  // getsockopt(SOL_SOCKET, SO_PEERPIDFD), Linux 6.5 and later.
  virtual int getsockopt_so_peerpidfd(int socket_fd, linux_platform::UniqueFd& pidfd) = 0;
  virtual int pidfd_open(std::int32_t pid, linux_platform::UniqueFd& pidfd) = 0;
  // The "Pid:" field of /proc/self/fdinfo/PIDFD: 0 or less once the process is gone;
  // nothing when it cannot be read.
  virtual std::optional<long> fdinfo_pid(int pidfd) = 0;
  virtual int pidfd_send_signal(int pidfd, int signal) = 0;
  // open("/proc/PID", O_DIRECTORY); an invalid descriptor when it fails.
  virtual linux_platform::UniqueFd open_proc_pid(long pid) = 0;
  // SOCK_DIAG_BY_FAMILY with UDIAG_SHOW_PEER: the inode of the socket at the other end.
  virtual std::optional<std::uint64_t> sock_diag_peer_inode(int socket_fd) = 0;
  // Reads the descriptor table PROC_DIR/fd (opendir, readlinkat of each entry): does
  // the process hold the socket `inode`?
  virtual bool proc_fd_holds_socket(int proc_dir, std::uint64_t inode) = 0;
};

// The calls as the running kernel answers them.
class LinuxPeerCalls : public PeerCalls {
 public:
  int getsockopt_so_domain(int socket_fd, int& domain) override;
  int getsockopt_so_peercred(int socket_fd, PeerCredentials& credentials) override;
  int getsockopt_so_peergroups(int socket_fd, std::vector<std::uint32_t>& groups) override;
  int getsockopt_so_peerpidfd(int socket_fd, linux_platform::UniqueFd& pidfd) override;
  int pidfd_open(std::int32_t pid, linux_platform::UniqueFd& pidfd) override;
  std::optional<long> fdinfo_pid(int pidfd) override;
  int pidfd_send_signal(int pidfd, int signal) override;
  linux_platform::UniqueFd open_proc_pid(long pid) override;
  std::optional<std::uint64_t> sock_diag_peer_inode(int socket_fd) override;
  bool proc_fd_holds_socket(int proc_dir, std::uint64_t inode) override;
};

// One for the process; it keeps no state.
LinuxPeerCalls& KernelPeerCalls();

}  // namespace privhelper::admission
