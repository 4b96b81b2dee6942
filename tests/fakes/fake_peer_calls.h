// The peer-identifying calls as the kernel answers them, except those a test makes
// fail or answer otherwise: for the kernels and security modules this machine is not.
// Every call is counted by name.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/peer_calls.h"

namespace privhelper::testing {

class FakePeerCalls final : public admission::LinuxPeerCalls {
 public:
  using UniqueFd = linux_platform::UniqueFd;

  // An errno a call fails with instead of being made; 0 makes it.
  int so_peercred_error = 0;
  int so_peergroups_error = 0;
  int so_peerpidfd_error = 0;
  int pidfd_open_error = 0;
  int pidfd_send_signal_error = 0;
  bool sock_diag_fails = false;
  // A pidfd SO_PEERPIDFD hands out (a copy of it) instead of the peer's.
  int substitute_peerpidfd = -1;
  // Groups SO_PEERGROUPS answers instead of the peer's.
  std::optional<std::vector<std::uint32_t>> substitute_groups;

  int count(const std::string& call) const {
    auto it = counts_.find(call);
    return it == counts_.end() ? 0 : it->second;
  }

  int getsockopt_so_domain(int socket_fd, int& domain) override {
    ++counts_["getsockopt_so_domain"];
    return LinuxPeerCalls::getsockopt_so_domain(socket_fd, domain);
  }
  int getsockopt_so_peercred(int socket_fd, admission::PeerCredentials& credentials) override {
    ++counts_["getsockopt_so_peercred"];
    if (so_peercred_error != 0) return so_peercred_error;
    return LinuxPeerCalls::getsockopt_so_peercred(socket_fd, credentials);
  }
  int getsockopt_so_peergroups(int socket_fd, std::vector<std::uint32_t>& groups) override {
    ++counts_["getsockopt_so_peergroups"];
    if (so_peergroups_error != 0) return so_peergroups_error;
    if (substitute_groups) {
      groups = *substitute_groups;
      return 0;
    }
    return LinuxPeerCalls::getsockopt_so_peergroups(socket_fd, groups);
  }
  int getsockopt_so_peerpidfd(int socket_fd, UniqueFd& pidfd) override {
    ++counts_["getsockopt_so_peerpidfd"];
    if (so_peerpidfd_error != 0) return so_peerpidfd_error;
    if (substitute_peerpidfd >= 0) {
      pidfd.reset(::fcntl(substitute_peerpidfd, F_DUPFD_CLOEXEC, 0));
      return pidfd ? 0 : errno;
    }
    return LinuxPeerCalls::getsockopt_so_peerpidfd(socket_fd, pidfd);
  }
  int pidfd_open(std::int32_t pid, UniqueFd& pidfd) override {
    ++counts_["pidfd_open"];
    if (pidfd_open_error != 0) return pidfd_open_error;
    return LinuxPeerCalls::pidfd_open(pid, pidfd);
  }
  std::optional<long> fdinfo_pid(int pidfd) override {
    ++counts_["fdinfo_pid"];
    return LinuxPeerCalls::fdinfo_pid(pidfd);
  }
  int pidfd_send_signal(int pidfd, int signal) override {
    ++counts_["pidfd_send_signal"];
    if (pidfd_send_signal_error != 0) return pidfd_send_signal_error;
    return LinuxPeerCalls::pidfd_send_signal(pidfd, signal);
  }
  UniqueFd open_proc_pid(long pid) override {
    ++counts_["open_proc_pid"];
    return LinuxPeerCalls::open_proc_pid(pid);
  }
  std::optional<std::uint64_t> sock_diag_peer_inode(int socket_fd) override {
    ++counts_["sock_diag_peer_inode"];
    if (sock_diag_fails) return std::nullopt;
    return LinuxPeerCalls::sock_diag_peer_inode(socket_fd);
  }
  bool proc_fd_holds_socket(int proc_dir, std::uint64_t inode) override {
    ++counts_["proc_fd_holds_socket"];
    return LinuxPeerCalls::proc_fd_holds_socket(proc_dir, inode);
  }

 private:
  std::map<std::string, int> counts_;
};

}  // namespace privhelper::testing
