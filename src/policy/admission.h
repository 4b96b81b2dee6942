// Admission as the daemon applies it: the rules in force (the built-in requirement and
// the policy files' clients), the decision for each peer over the facts the platform
// layer hands in, and the log lines a refusal, a denial or a silent polkitd costs,
// charged to the user accounting so a flood writes no more than one per uid and
// interval.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounting/user_accounting.h"
#include "platform/system_log.h"
#include "policy/admission_rules.h"

namespace privhelper::policy {

// polkit's answer for one action, and what went wrong when there is none.
using PolkitAsk =
    std::function<PolkitAnswer(const PolkitSubject& subject, std::string_view action, std::string* detail)>;

class Admission {
 public:
  // `requirement` is the one the daemon was built with; a text that does not parse
  // admits nobody. `executable_for_log` names a pid's executable in a log line (a hint).
  Admission(std::string_view requirement, SystemLog& log, accounting::UserAccounting& accounting,
            std::function<std::string(std::int32_t pid)> executable_for_log);

  bool BuiltInParses() const { return clauses_.has_value(); }

  // The clients of the policy files, besides the built-in one. Connections admitted
  // before keep what they were granted.
  void SetPolicyClients(std::vector<AdmissionRule> clients);
  std::shared_ptr<const AdmissionRules> Rules();

  // The ids alone, on the accepting thread; a refusal is logged (once per uid and
  // interval), and only one that is logged is described.
  admission::SocketDecision Decide(const AdmissionRules& rules, const std::optional<admission::PeerIds>& ids);
  // The whole decision, on the peer's thread; a refusal is logged as above.
  PeerVerdict Admit(const AdmissionRules& rules, const std::optional<admission::PeerIds>& ids, PeerProcess& process);
  // May the connection use `key`? polkit is asked through `polkit` at the first command
  // of a set left to it; a denial is logged as below, with polkit's answer.
  bool CommandGranted(ConnectionGrant& grant, std::int32_t pid, std::uint32_t uid, std::string_view key,
                      const PolkitAsk& polkit);
  // Does the connection hold `set` whole? Asked of polkit as above; no denial is logged.
  bool SetGranted(ConnectionGrant& grant, CommandSet set, const PolkitAsk& polkit);
  // One log line per denied command (once per uid and interval); `why`, when given,
  // says what said no.
  void ReportDenied(std::int32_t pid, std::uint32_t uid, std::string_view key, std::string_view why = {});

 private:
  // `polkit`, with a silent polkitd said once until it answers again.
  PolkitCheck Logged(const PolkitAsk& polkit);
  void WriteRefusal(const PeerVerdict& verdict, std::uint64_t suppressed);

  std::optional<std::vector<admission::Clause>> clauses_;
  SystemLog& log_;
  accounting::UserAccounting& accounting_;
  std::function<std::string(std::int32_t)> executable_for_log_;
  std::mutex rules_lock_;
  std::shared_ptr<const AdmissionRules> rules_;  // guarded by rules_lock_
  std::atomic<bool> polkit_silent_logged_{false};
};

}  // namespace privhelper::policy
