#include "policy/admission_rules.h"

#include <algorithm>

namespace privhelper::policy {
namespace {

using admission::Clause;
using admission::PeerIds;
using admission::SocketDecision;

constexpr const char* kIdsUnread = "the socket's peer ids cannot be read";
constexpr const char* kNoRule = "no client rule";

bool NeedsMore(const AdmissionRule& rule) { return rule.polkit || admission::NeedsProcess(rule.clauses); }

// The first id clause that fails, or nothing when they all hold.
std::optional<std::string> FailingIdClause(const AdmissionRule& rule, const PeerIds& ids) {
  for (const Clause& clause : rule.clauses) {
    if (!admission::IdClausesHold({clause}, ids)) return DescribeClause(clause);
  }
  return std::nullopt;
}

void AppendRefusal(std::string& out, const std::string& source, const std::string& why) {
  if (!out.empty()) out += "; ";
  out += source + ": " + why;
}

}  // namespace

std::string_view PolkitAnswerName(PolkitAnswer answer) {
  switch (answer) {
    case PolkitAnswer::kAuthorized: return "authorized";
    case PolkitAnswer::kNotAuthorized: return "not authorized";
    case PolkitAnswer::kUnavailable: return "polkitd unavailable";
    case PolkitAnswer::kNoAnswer: return "polkitd did not answer in time";
    case PolkitAnswer::kError: return "polkitd error";
  }
  return "";
}

bool WantsGroups(const AdmissionRules& rules) {
  return std::any_of(rules.rules.begin(), rules.rules.end(),
                     [](const AdmissionRule& rule) { return admission::WantsGroups(rule.clauses); });
}

SocketDecision DecideRulesByIds(const std::optional<PeerIds>& ids, const AdmissionRules& rules, PeerVerdict& verdict,
                                bool describe) {
  if (!ids) {
    verdict.refusal = kIdsUnread;
    return SocketDecision::kRefused;
  }
  verdict.pid = ids->pid;
  verdict.uid = ids->uid;
  Grant sure;
  std::vector<const AdmissionRule*> maybe;
  for (const AdmissionRule& rule : rules.rules) {
    if (rule.clauses.empty() && !rule.polkit) continue;
    if (!admission::IdClausesHold(rule.clauses, *ids)) {
      if (describe) AppendRefusal(verdict.refusal, rule.source, FailingIdClause(rule, *ids).value_or("?"));
      continue;
    }
    if (NeedsMore(rule)) {
      maybe.push_back(&rule);
    } else {
      sure.Add(rule.grant);
    }
  }
  const bool more =
      std::any_of(maybe.begin(), maybe.end(), [&](const AdmissionRule* rule) { return sure.Adds(rule->grant); });
  if (more) return SocketDecision::kNeedsProcess;
  if (sure.Empty()) {
    if (describe && verdict.refusal.empty()) verdict.refusal = kNoRule;
    return SocketDecision::kRefused;
  }
  return SocketDecision::kAdmitted;
}

PeerVerdict AdmitByRules(const std::optional<PeerIds>& ids, const AdmissionRules& rules, PeerProcess& process) {
  PeerVerdict verdict;
  if (!ids) {
    verdict.refusal = kIdsUnread;
    return verdict;
  }
  verdict.pid = ids->pid;
  verdict.uid = ids->uid;
  auto admit = [&verdict](const AdmissionRule& rule, const Grant& grant) {
    verdict.grant.Add(grant);
    if (!verdict.sources.empty()) verdict.sources += ", ";
    verdict.sources += rule.source;
  };

  std::vector<const AdmissionRule*> candidates;
  std::vector<Clause> exe_clauses;
  for (const AdmissionRule& rule : rules.rules) {
    if (rule.clauses.empty() && !rule.polkit) continue;
    if (auto failed = FailingIdClause(rule, *ids)) {
      AppendRefusal(verdict.refusal, rule.source, *failed);
      continue;
    }
    if (!NeedsMore(rule)) {
      admit(rule, rule.grant);
      continue;
    }
    candidates.push_back(&rule);
    for (const Clause& clause : rule.clauses) {
      if (clause.kind == Clause::Kind::kExe) exe_clauses.push_back(clause);
    }
  }
  // Those without polkit first: polkit is asked only for what they leave out.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const AdmissionRule* a, const AdmissionRule* b) { return !a->polkit && b->polkit; });
  std::unique_ptr<admission::PeerFacts> facts;
  bool pinned = false;
  for (const AdmissionRule* rule : candidates) {
    if (!verdict.grant.Adds(rule->grant)) continue;
    if (!pinned) {
      pinned = true;
      facts = process.Pin(exe_clauses);
    }
    if (!facts) {
      AppendRefusal(verdict.refusal, rule->source, "its process cannot be pinned");
      continue;
    }
    if (!rule->clauses.empty() && !admission::Evaluate(rule->clauses, *facts)) {
      std::string failed = "a clause";
      for (const Clause& clause : rule->clauses) {
        if (!admission::Evaluate({clause}, *facts)) {
          failed = DescribeClause(clause);
          break;
        }
      }
      AppendRefusal(verdict.refusal, rule->source, failed);
      continue;
    }
    if (!rule->polkit) {
      admit(*rule, rule->grant);
      continue;
    }
    const auto start_time = facts->StartTime();
    if (!start_time) {
      AppendRefusal(verdict.refusal, rule->source, "polkit: the process's start time cannot be read");
      continue;
    }
    const PolkitSubject subject{static_cast<std::uint32_t>(verdict.pid), *start_time, verdict.uid};
    // Only what no rule already grants is left to polkit; the question waits for the
    // first command of each set, so a set never used never prompts.
    Grant asked = rule->grant.Without(verdict.grant).Without(*Grant::OfKey("quit"));
    if (asked.Empty()) continue;
    verdict.polkit.Add(asked);
    verdict.subject = subject;
    asked.Add(*Grant::OfKey("quit"));
    admit(*rule, asked);
  }
  if (verdict.grant.Empty() && verdict.refusal.empty()) verdict.refusal = kNoRule;
  return verdict;
}

bool ConnectionGrant::Allows(std::string_view key, const PolkitCheck& polkit, std::optional<PolkitAnswer>* answer) {
  const std::optional<CommandSet> set = SetOfKey(key);
  if (set && answer != nullptr) *answer = answers_[static_cast<std::size_t>(*set)];
  if (!grant_.Has(key)) return false;
  if (!asks_.Has(key) || !set) return true;
  return Ask(*set, asks_.Intersect(Grant::Of(*set)), polkit, answer);
}

bool ConnectionGrant::Holds(CommandSet set, const PolkitCheck& polkit) {
  if (!grant_.Holds(set)) return false;
  const Grant part = asks_.Intersect(Grant::Of(set));
  return part.Empty() || Ask(set, part, polkit, nullptr);
}

bool ConnectionGrant::Ask(CommandSet set, const Grant& part, const PolkitCheck& polkit,
                          std::optional<PolkitAnswer>* answer) {
  // Asked once for the connection's life: the answer holds for every key of the set.
  asks_ = asks_.Without(part);
  const PolkitAnswer said = polkit ? polkit(subject_, PolkitAction(set)) : PolkitAnswer::kUnavailable;
  answers_[static_cast<std::size_t>(set)] = said;
  if (answer != nullptr) *answer = said;
  if (said == PolkitAnswer::kAuthorized) return true;
  grant_ = grant_.Without(part);
  return false;
}

}  // namespace privhelper::policy
