/*
 * Decides which clients are let in and which commands they may run, and logs what it turns down. A
 * caller takes a rule set from Rules and passes it to Decide, which judges by the peer's ids
 * alone, or to Admit, which also has its process; CommandGranted then judges single commands
 * against the connection's grant. Refusals and denials are put to the accounting before a line is
 * written, so the outcome never depends on whether it is logged.
 */
#include "policy/admission.h"

#include "base/text_escape.h"

namespace privhelper::policy {

Admission::Admission(std::string_view requirement, SystemLog& log, accounting::UserAccounting& accounting,
                     std::function<std::string(std::int32_t pid)> executable_for_log)
    : clauses_(admission::ParseRequirement(requirement)),
      log_(log),
      accounting_(accounting),
      executable_for_log_(std::move(executable_for_log)) {
  // Publishes a first set, so Rules never returns null; when the requirement gave no clauses, that
  // set has no rules.
  SetPolicyClients({});
}

// The caller shares ownership of the set, so one it is still judging by outlives a replacement.
std::shared_ptr<const AdmissionRules> Admission::Rules() {
  std::lock_guard hold(rules_lock_);
  return rules_;
}

// Replaces the whole set: clients of an earlier call are dropped, and the built-in rule is put
// first again. The new set is filled before the lock is taken and not changed once published, so
// readers need the lock only to copy the pointer.
void Admission::SetPolicyClients(std::vector<AdmissionRule> clients) {
  auto rules = std::make_shared<AdmissionRules>();
  if (clauses_) rules->rules.push_back({"built-in", *clauses_, false, Grant::All()});
  for (AdmissionRule& client : clients) rules->rules.push_back(std::move(client));
  std::lock_guard hold(rules_lock_);
  rules_ = std::move(rules);
}

admission::SocketDecision Admission::Decide(const AdmissionRules& rules,
                                            const std::optional<admission::PeerIds>& ids) {
  PeerVerdict verdict;
  const admission::SocketDecision decision = DecideRulesByIds(ids, rules, verdict, false);
  std::uint64_t suppressed = 0;
  if (decision == admission::SocketDecision::kRefused &&
      accounting_.AllowLogLine(accounting::LogLine::kRefusal, verdict.uid, suppressed)) {
    // Only a refusal that is logged is described: a flood costs no text.
    PeerVerdict described;
    (void)DecideRulesByIds(ids, rules, described, true);
    WriteRefusal(described, suppressed);
  }
  return decision;
}

PeerVerdict Admission::Admit(const AdmissionRules& rules, const std::optional<admission::PeerIds>& ids,
                             PeerProcess& process) {
  PeerVerdict verdict = AdmitByRules(ids, rules, process);
  std::uint64_t suppressed = 0;
  // Here an empty grant is the refusal.
  if (verdict.grant.Empty() && accounting_.AllowLogLine(accounting::LogLine::kRefusal, verdict.uid, suppressed)) {
    WriteRefusal(verdict, suppressed);
  }
  return verdict;
}

PolkitCheck Admission::Logged(const PolkitAsk& polkit) {
  // The check holds polkit by reference, so it must not outlive the call it was made for. An empty
  // polkit counts as unavailable.
  return [this, &polkit](const PolkitSubject& subject, std::string_view action) {
    std::string detail;
    const PolkitAnswer said = polkit ? polkit(subject, action, &detail) : PolkitAnswer::kUnavailable;
    if (said == PolkitAnswer::kNoAnswer || said == PolkitAnswer::kUnavailable) {
      // Said once until polkitd answers again.
      if (!polkit_silent_logged_.exchange(true)) {
        std::string line = "polkit: " + std::string(PolkitAnswerName(said)) + ": ";
        AppendEscaped(line, detail, 512);
        line += "; the commands it would grant are denied.";
        log_.syslog(LOG_NOTICE_PRIORITY, line);
      }
    } else {
      polkit_silent_logged_.store(false);
    }
    return said;
  };
}

// Unlike CommandGranted, a no from here writes no denial line.
bool Admission::SetGranted(ConnectionGrant& grant, CommandSet set, const PolkitAsk& polkit) {
  return grant.Holds(set, Logged(polkit));
}

bool Admission::CommandGranted(ConnectionGrant& grant, std::int32_t pid, std::uint32_t uid, std::string_view key,
                               const PolkitAsk& polkit) {
  std::optional<PolkitAnswer> answer;
  const bool granted = grant.Allows(key, Logged(polkit), &answer);
  if (granted) return true;
  std::string why;
  if (answer) why = "polkit: " + std::string(PolkitAction(*SetOfKey(key))) + " " + std::string(PolkitAnswerName(*answer));
  ReportDenied(pid, uid, key, why);
  return false;
}

void Admission::WriteRefusal(const PeerVerdict& verdict, std::uint64_t suppressed) {
  std::string line = "Refused client: pid " + std::to_string(verdict.pid) + ", uid " + std::to_string(verdict.uid) +
                     ", executable ";
  // The executable is looked up only for a refusal that is being logged.
  AppendEscaped(line, executable_for_log_ ? executable_for_log_(verdict.pid) : "?", 1024);
  line += ", failed: ";
  AppendEscaped(line, verdict.refusal, 2048);
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more refusals of this uid not logged)";
  log_.syslog(LOG_NOTICE_PRIORITY, line);
}

void Admission::ReportDenied(std::int32_t pid, std::uint32_t uid, std::string_view key, std::string_view why) {
  std::uint64_t suppressed = 0;
  if (!accounting_.AllowLogLine(accounting::LogLine::kDenial, uid, suppressed)) return;
  std::string line = "Denied command ";
  AppendEscaped(line, key, 64);
  line += " to client pid " + std::to_string(pid) + ", uid " + std::to_string(uid);
  if (!why.empty()) {
    line += " (";
    AppendEscaped(line, why, 256);
    line += ")";
  }
  // With pid 41, uid 1000, key k, no reason and 3 suppressed, the line reads: Denied command k to
  // client pid 41, uid 1000 (3 more denials of this uid not logged).
  if (suppressed > 0) line += " (" + std::to_string(suppressed) + " more denials of this uid not logged)";
  log_.syslog(LOG_NOTICE_PRIORITY, line);
}

}  // namespace privhelper::policy
