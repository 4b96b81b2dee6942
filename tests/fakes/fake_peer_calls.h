// The peer-identifying services as the kernel answers them, except those a test makes
// fail or answer otherwise: for the kernels and security modules this machine is not.
// Every service is counted by name.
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
  using UniqueFd = privhelper::UniqueFd;

  // An errno a service fails with instead of asking the kernel; 0 asks it.
  int peer_ids_error = 0;
  int peer_groups_error = 0;
  int peer_pidfd_error = 0;
  int open_pidfd_error = 0;
  int signal_pidfd_error = 0;
  int peer_socket_inode_error = 0;
  // A pidfd PeerPidfd hands out (a copy of it) instead of the peer's.
  int substitute_peer_pidfd = -1;
  // Groups PeerGroups answers instead of the peer's.
  std::optional<std::vector<std::uint32_t>> substitute_groups;

  int count(const std::string& service) const {
    auto it = counts_.find(service);
    return it == counts_.end() ? 0 : it->second;
  }

  int SocketDomain(int socket_fd) override {
    ++counts_["SocketDomain"];
    return LinuxPeerCalls::SocketDomain(socket_fd);
  }
  std::optional<admission::PeerCredentials> PeerIds(int socket_fd) override {
    ++counts_["PeerIds"];
    if (Fails(peer_ids_error)) return std::nullopt;
    return LinuxPeerCalls::PeerIds(socket_fd);
  }
  std::optional<std::vector<std::uint32_t>> PeerGroups(int socket_fd) override {
    ++counts_["PeerGroups"];
    if (Fails(peer_groups_error)) return std::nullopt;
    if (substitute_groups) return substitute_groups;
    return LinuxPeerCalls::PeerGroups(socket_fd);
  }
  UniqueFd PeerPidfd(int socket_fd) override {
    ++counts_["PeerPidfd"];
    if (Fails(peer_pidfd_error)) return UniqueFd();
    if (substitute_peer_pidfd >= 0) {
      return UniqueFd(::fcntl(substitute_peer_pidfd, F_DUPFD_CLOEXEC, 0));
    }
    return LinuxPeerCalls::PeerPidfd(socket_fd);
  }
  UniqueFd OpenPidfd(std::int32_t pid) override {
    ++counts_["OpenPidfd"];
    if (Fails(open_pidfd_error)) return UniqueFd();
    return LinuxPeerCalls::OpenPidfd(pid);
  }
  std::optional<long> PidfdPid(int pidfd) override {
    ++counts_["PidfdPid"];
    return LinuxPeerCalls::PidfdPid(pidfd);
  }
  int SignalPidfd(int pidfd, int signal) override {
    ++counts_["SignalPidfd"];
    if (Fails(signal_pidfd_error)) return -1;
    return LinuxPeerCalls::SignalPidfd(pidfd, signal);
  }
  UniqueFd OpenProcessDirectory(long pid) override {
    ++counts_["OpenProcessDirectory"];
    return LinuxPeerCalls::OpenProcessDirectory(pid);
  }
  std::optional<std::uint64_t> PeerSocketInode(int socket_fd) override {
    ++counts_["PeerSocketInode"];
    if (Fails(peer_socket_inode_error)) return std::nullopt;
    return LinuxPeerCalls::PeerSocketInode(socket_fd);
  }
  int ProcessHoldsSocket(int proc_dir, std::uint64_t inode) override {
    ++counts_["ProcessHoldsSocket"];
    return LinuxPeerCalls::ProcessHoldsSocket(proc_dir, inode);
  }

 private:
  // Sets errno as the kernel would have when `error` is injected.
  static bool Fails(int error) {
    if (error == 0) return false;
    errno = error;
    return true;
  }

  std::map<std::string, int> counts_;
};

}  // namespace privhelper::testing
