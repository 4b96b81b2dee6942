/*
 * Reads the peer's ids from the socket and hands them to the policy code, either for a decision
 * from the ids alone or for a verdict that may also look at the peer's process.
 */
#include "platform/linux/policy_admission.h"

#include <unistd.h>

namespace privhelper::linux_platform {

admission::SocketDecision DecideRulesBySocket(int socket_fd, const AdmissionRules& rules, PeerVerdict& verdict,
                                              bool describe) {
  // The groups cost another kernel call, so they are read only when the rules need them.
  const auto peer = admission::ReadSocketPeer(socket_fd, policy::WantsGroups(rules), admission::KernelPeerCalls());
  return policy::DecideRulesByIds(admission::IdsOf(peer), rules, verdict, describe);
}

PeerVerdict AdmitByRules(int socket_fd, const AdmissionRules& rules, admission::DigestCache& digests) {
  const auto peer = admission::ReadSocketPeer(socket_fd, policy::WantsGroups(rules), admission::KernelPeerCalls());
  // Without ids nothing is pinned: the rules refuse before they would ask.
  const admission::SocketPeer none;
  SocketProcess process(socket_fd, peer ? *peer : none, digests);
  return policy::AdmitByRules(admission::IdsOf(peer), rules, process);
}

std::string ExecutableForLog(std::int32_t pid) {
  if (pid <= 0) return "?";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  // Gives "?" when the process is gone or its link cannot be read. A path over 4096 bytes is cut
  // short.
  if (n <= 0) return "?";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace privhelper::linux_platform
