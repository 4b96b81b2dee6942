// Admission by the built-in requirement and the client policy files together: a peer
// is admitted when any rule's requirement holds, with the union of the grants of every
// rule it satisfies. The built-in rule grants every command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/peer_admission.h"
#include "platform/linux/polkit_authority.h"
#include "policy/client_policy.h"

namespace privhelper::linux_platform {

struct AdmissionRule {
  std::string source;  // "built-in" or the file's path
  std::vector<admission::Clause> clauses;
  bool polkit = false;  // each set of the grant also needs polkit's yes for its action
  policy::Grant grant;
};

struct AdmissionRules {
  std::vector<AdmissionRule> rules;
};

// What admission found: an empty grant refuses. `refusal` names, per rule, the clause
// that failed ("built-in: uid 0; /etc/privhelper/clients.d/a.conf: group 998").
struct PeerVerdict {
  policy::Grant grant;
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string refusal;
  std::string sources;  // the rules that admitted it
};

// The socket alone, on the accepting thread: refused when no rule's ids hold; admitted
// when a rule that needs nothing more holds and no other rule could add to its grant;
// else the peer's thread must look further. `verdict` gets the pid, uid and, when
// refused and `describe`, the refusal (a flood of refusals builds no text).
admission::SocketDecision DecideRulesBySocket(int socket_fd, const AdmissionRules& rules, PeerVerdict& verdict,
                                              bool describe = true);

using PolkitCheck = std::function<PolkitAnswer(const PolkitSubject& subject, std::string_view action)>;

// The whole decision, on the peer's thread: the process is pinned once for every rule
// that needs it; polkit is asked only for sets no other rule already grants.
PeerVerdict AdmitByRules(int socket_fd, const AdmissionRules& rules, admission::DigestCache& digests,
                         const PolkitCheck& polkit);

// At most one log line per uid per interval; a bounded table, so a flood from many
// uids costs no memory (past the bound, nothing is logged until entries age out).
class PerUidLimiter {
 public:
  explicit PerUidLimiter(std::chrono::seconds interval) : interval_(interval) {}
  // True when a line may be logged for `uid` now; `suppressed` is how many were not
  // since the last one.
  bool Allow(std::uint32_t uid, std::uint64_t& suppressed);

 private:
  static constexpr std::size_t kCapacity = 1024;
  struct Entry {
    std::chrono::steady_clock::time_point last;
    std::uint64_t suppressed = 0;
  };
  std::chrono::seconds interval_;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, Entry> entries_;
};

// The executable of `pid` as /proc says, for a log line (it may have changed since the
// connect: a hint, never a decision).
std::string ExecutableForLog(std::int32_t pid);

}  // namespace privhelper::linux_platform
