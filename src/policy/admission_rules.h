// Admission by the built-in requirement and the client policy files together: a peer
// is admitted when any rule's requirement holds, with the union of the grants of every
// rule it satisfies. The built-in rule grants every command. Decided over the peer's
// ids, a pinned process and polkit's answers, which the platform layer supplies.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/client_policy.h"
#include "policy/requirement.h"

namespace privhelper::policy {

struct AdmissionRule {
  std::string source;  // "built-in" or the file's path
  std::vector<admission::Clause> clauses;
  bool polkit = false;  // each set of the grant also needs polkit's yes for its action
  Grant grant;
};

struct AdmissionRules {
  std::vector<AdmissionRule> rules;
};

// Does any rule need the peer's supplementary groups?
bool WantsGroups(const AdmissionRules& rules);

// The "unix-process" subject, from the pinned process: never from what it sent.
struct PolkitSubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/PID/stat field 22
  std::uint32_t uid = 0;
  bool operator==(const PolkitSubject&) const = default;
};

// What admission found: an empty grant refuses. `refusal` names, per rule, the clause
// that failed ("built-in: uid 0; /etc/privhelper/clients.d/a.conf: group 998").
struct PeerVerdict {
  Grant grant;
  // The part of `grant` a polkit rule gave: each of its sets still needs polkit's yes
  // for `subject`, asked at the first command of that set.
  Grant polkit;
  PolkitSubject subject;
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string refusal;
  std::string sources;  // the rules that admitted it
};

enum class PolkitAnswer {
  kAuthorized,
  kNotAuthorized,  // polkitd said no (or asked a question nobody answered)
  kUnavailable,    // no system bus, or nobody owns org.freedesktop.PolicyKit1
  kNoAnswer,       // no answer within the bound
  kError,          // any other error reply
};

std::string_view PolkitAnswerName(PolkitAnswer answer);

// How long the daemon waits for polkit's answer by default: a password prompt's time.
// The clients' reply timeouts outlast it.
inline constexpr std::chrono::milliseconds kDefaultPolkitBound{25000};

using PolkitCheck = std::function<PolkitAnswer(const PolkitSubject& subject, std::string_view action)>;

// The process behind the connection, pinned only when a rule needs it.
class PeerProcess {
 public:
  virtual ~PeerProcess() = default;
  // Pins it once for every rule: `exe_clauses` holds every exe clause among them.
  // Nothing unless it is still there and pinned.
  virtual std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>& exe_clauses) = 0;
};

// The ids alone, on the accepting thread: refused when no rule's ids hold; admitted
// when a rule that needs nothing more holds and no other rule could add to its grant;
// else the peer's thread must look further. `verdict` gets the pid, uid and, when
// refused and `describe`, the refusal (a flood of refusals builds no text). `ids`
// nothing: they could not be read.
admission::SocketDecision DecideRulesByIds(const std::optional<admission::PeerIds>& ids, const AdmissionRules& rules,
                                           PeerVerdict& verdict, bool describe = true);

// The whole decision, on the peer's thread: the process is pinned once for every rule
// that needs it. polkit is not asked here: a polkit rule whose clauses hold admits,
// with the sets no other rule grants left to polkit (`PeerVerdict::polkit`).
PeerVerdict AdmitByRules(const std::optional<admission::PeerIds>& ids, const AdmissionRules& rules,
                         PeerProcess& process);

// What one connection may use, for its life: admission's grant, with each set left to
// polkit asked about at its first command, once. Used by the connection's own thread.
class ConnectionGrant {
 public:
  ConnectionGrant() = default;
  explicit ConnectionGrant(const PeerVerdict& verdict)
      : grant_(verdict.grant), asks_(verdict.polkit), subject_(verdict.subject) {}

  // May the connection use `key`? `answer` gets polkit's answer for the key's set when
  // polkit was asked about it, now or before.
  bool Allows(std::string_view key, const PolkitCheck& polkit, std::optional<PolkitAnswer>* answer = nullptr);
  // Does it hold the whole of `set` (the command-less "environment" at the command that
  // uses it)? Asked of polkit as Allows asks.
  bool Holds(CommandSet set, const PolkitCheck& polkit);
  // What it may use now, and the part of that still left to polkit.
  const Grant& grant() const { return grant_; }
  const Grant& asks() const { return asks_; }

 private:
  // polkit's answer for `part` of `set`, kept for the connection's life.
  bool Ask(CommandSet set, const Grant& part, const PolkitCheck& polkit, std::optional<PolkitAnswer>* answer);

  Grant grant_;
  Grant asks_;
  PolkitSubject subject_;
  std::array<std::optional<PolkitAnswer>, kCommandSets.size()> answers_;  // by set
};

}  // namespace privhelper::policy
