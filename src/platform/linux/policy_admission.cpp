#include "platform/linux/policy_admission.h"

#include <unistd.h>

#include <algorithm>

namespace privhelper::linux_platform {
namespace {

using admission::Clause;
using admission::SocketDecision;

bool WantsGroups(const AdmissionRules& rules) {
  for (const AdmissionRule& rule : rules.rules) {
    for (const Clause& clause : rule.clauses) {
      if (clause.kind == Clause::Kind::kGroup) return true;
    }
  }
  return false;
}

bool NeedsMore(const AdmissionRule& rule) { return rule.polkit || admission::NeedsProcess(rule.clauses); }

// The first id clause that fails, or nothing when they all hold.
std::optional<std::string> FailingIdClause(const AdmissionRule& rule, const admission::SocketPeer& peer) {
  for (const Clause& clause : rule.clauses) {
    if (!admission::IdClausesHold({clause}, peer.credentials.uid, peer.credentials.gid,
                                  [&peer] { return peer.groups; })) {
      return policy::DescribeClause(clause);
    }
  }
  return std::nullopt;
}

void AppendRefusal(std::string& out, const std::string& source, const std::string& why) {
  if (!out.empty()) out += "; ";
  out += source + ": " + why;
}

}  // namespace

SocketDecision DecideRulesBySocket(int socket_fd, const AdmissionRules& rules, PeerVerdict& verdict,
                                   bool describe) {
  const auto peer = admission::ReadSocketPeer(socket_fd, WantsGroups(rules), admission::KernelPeerCalls());
  if (!peer) {
    verdict.refusal = "the socket's peer ids cannot be read";
    return SocketDecision::kRefused;
  }
  verdict.pid = peer->credentials.pid;
  verdict.uid = peer->credentials.uid;
  policy::Grant sure;
  std::vector<const AdmissionRule*> maybe;
  for (const AdmissionRule& rule : rules.rules) {
    if (rule.clauses.empty() && !rule.polkit) continue;
    if (!admission::IdClausesHold(rule.clauses, peer->credentials.uid, peer->credentials.gid,
                                  [&peer] { return peer->groups; })) {
      if (describe) AppendRefusal(verdict.refusal, rule.source, FailingIdClause(rule, *peer).value_or("?"));
      continue;
    }
    if (NeedsMore(rule)) {
      maybe.push_back(&rule);
    } else {
      sure.Add(rule.grant);
    }
  }
  const bool more = std::any_of(maybe.begin(), maybe.end(), [&](const AdmissionRule* rule) { return sure.Adds(rule->grant); });
  if (more) return SocketDecision::kNeedsProcess;
  if (sure.Empty()) {
    if (describe && verdict.refusal.empty()) verdict.refusal = "no client rule";
    return SocketDecision::kRefused;
  }
  return SocketDecision::kAdmitted;
}

PeerVerdict AdmitByRules(int socket_fd, const AdmissionRules& rules, admission::DigestCache& digests,
                         const PolkitCheck& polkit) {
  PeerVerdict verdict;
  const auto peer = admission::ReadSocketPeer(socket_fd, WantsGroups(rules), admission::KernelPeerCalls());
  if (!peer) {
    verdict.refusal = "the socket's peer ids cannot be read";
    return verdict;
  }
  verdict.pid = peer->credentials.pid;
  verdict.uid = peer->credentials.uid;
  auto admit = [&verdict](const AdmissionRule& rule, const policy::Grant& grant) {
    verdict.grant.Add(grant);
    if (!verdict.sources.empty()) verdict.sources += ", ";
    verdict.sources += rule.source;
  };

  std::vector<const AdmissionRule*> candidates;
  std::vector<Clause> exe_clauses;
  for (const AdmissionRule& rule : rules.rules) {
    if (rule.clauses.empty() && !rule.polkit) continue;
    if (auto failed = FailingIdClause(rule, *peer)) {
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
      facts = admission::PinPeer(socket_fd, *peer, exe_clauses, digests);
    }
    if (!facts) {
      AppendRefusal(verdict.refusal, rule->source, "its process cannot be pinned");
      continue;
    }
    if (!rule->clauses.empty() && !admission::Evaluate(rule->clauses, *facts)) {
      std::string failed = "a clause";
      for (const Clause& clause : rule->clauses) {
        if (!admission::Evaluate({clause}, *facts)) {
          failed = policy::DescribeClause(clause);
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
    policy::Grant granted;
    std::string no;
    for (policy::CommandSet set : policy::kCommandSets) {
      const policy::Grant part = rule->grant.Intersect(policy::Grant::Of(set));
      if (part.Empty() || !verdict.grant.Adds(part)) continue;
      const PolkitAnswer answer = polkit ? polkit(subject, policy::PolkitAction(set)) : PolkitAnswer::kUnavailable;
      if (answer == PolkitAnswer::kAuthorized) {
        granted.Add(part);
      } else {
        if (!no.empty()) no += ", ";
        no += std::string(policy::PolkitAction(set)) + " " + std::string(PolkitAnswerName(answer));
      }
    }
    if (!granted.Empty()) {
      granted.Add(*policy::Grant::OfKey("quit"));
      admit(*rule, granted);
    }
    if (!no.empty()) AppendRefusal(verdict.refusal, rule->source, "polkit: " + no);
  }
  if (verdict.grant.Empty() && verdict.refusal.empty()) verdict.refusal = "no client rule";
  return verdict;
}

bool PerUidLimiter::Allow(std::uint32_t uid, std::uint64_t& suppressed) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard hold(lock_);
  auto it = entries_.find(uid);
  if (it == entries_.end()) {
    if (entries_.size() >= kCapacity) {
      std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.last >= interval_; });
      if (entries_.size() >= kCapacity) return false;
    }
    entries_.emplace(uid, Entry{now, 0});
    suppressed = 0;
    return true;
  }
  if (now - it->second.last < interval_) {
    ++it->second.suppressed;
    return false;
  }
  suppressed = it->second.suppressed;
  it->second = Entry{now, 0};
  return true;
}

std::string ExecutableForLog(std::int32_t pid) {
  if (pid <= 0) return "?";
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  if (n <= 0) return "?";
  return std::string(target, static_cast<std::size_t>(n));
}

}  // namespace privhelper::linux_platform
