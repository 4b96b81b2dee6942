// The admission rules (policy/admission_rules.h) judged over a connected socket: its
// ids from the kernel, its process pinned through the pidfd.
#pragma once

#include <cstdint>
#include <string>
#include <memory>
#include <vector>

#include "platform/linux/peer_admission.h"
#include "platform/linux/polkit_authority.h"
#include "policy/admission_rules.h"

namespace privhelper::linux_platform {

using policy::AdmissionRule;
using policy::AdmissionRules;
using policy::PeerVerdict;
using policy::PolkitCheck;

// The process behind a connected socket whose ids are `peer`, pinned through its pidfd.
class SocketProcess final : public policy::PeerProcess {
 public:
  SocketProcess(int socket_fd, const admission::SocketPeer& peer, admission::DigestCache& digests)
      : socket_fd_(socket_fd), peer_(peer), digests_(digests) {}
  std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>& exe_clauses) override {
    return admission::PinPeer(socket_fd_, peer_, exe_clauses, digests_);
  }

 private:
  int socket_fd_;
  const admission::SocketPeer& peer_;
  admission::DigestCache& digests_;
};

// policy::DecideRulesByIds over the socket's ids.
admission::SocketDecision DecideRulesBySocket(int socket_fd, const AdmissionRules& rules, PeerVerdict& verdict,
                                              bool describe = true);

// policy::AdmitByRules over the socket's ids and its pinned process.
PeerVerdict AdmitByRules(int socket_fd, const AdmissionRules& rules, admission::DigestCache& digests);

// The executable of `pid` as /proc says, for a log line (it may have changed since the
// connect: a hint, never a decision).
std::string ExecutableForLog(std::int32_t pid);

}  // namespace privhelper::linux_platform
