// Admission by several rules over injected facts: the peer's ids, a process that may
// or may not be pinned; then a connection's commands over polkit's scripted answers.
#include "policy/admission_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace privhelper::policy {
namespace {

using admission::Clause;
using admission::FileIdentity;
using admission::PeerIds;
using admission::SocketDecision;

// The socket's ids and the pinned process's facts report the same uid, so a uid clause comes out
// alike whichever of them it is checked against.
constexpr std::uint32_t kMe = 1000;
// Both the running program and the path /ours have this identity, so an exe clause for /ours
// holds. /other differs in the second number only.
constexpr FileIdentity kOurExe{8, 77};

Clause Uid(std::uint32_t id) { return {Clause::Kind::kUid, id, {}}; }
Clause Exe(std::string path) { return {Clause::Kind::kExe, 0, std::move(path)}; }

// As a file's rule: "quit" is always in it.
AdmissionRule Rule(std::string source, std::vector<Clause> clauses, Grant grant, bool polkit = false) {
  grant.Add(*Grant::OfKey("quit"));
  return {std::move(source), std::move(clauses), polkit, grant};
}

// Takes the first grant by value, so the shared read and control grants of the tests stay as they
// were.
Grant Both(Grant a, const Grant& b) {
  a.Add(b);
  return a;
}

// The peer runs /ours; /other is another file.
class Facts final : public admission::PeerFacts {
 public:
  explicit Facts(std::optional<std::uint64_t> start_time) : start_time_(start_time) {}
  std::uint32_t EffectiveUid() const override { return kMe; }
  std::uint32_t EffectiveGid() const override { return 100; }
  std::optional<std::vector<std::uint32_t>> Groups() const override { return std::vector<std::uint32_t>{}; }
  std::optional<FileIdentity> Executable() override { return kOurExe; }
  std::optional<std::string> ExecutableDigest() override { return std::nullopt; }
  std::optional<FileIdentity> NamedFile(const std::string& path) const override {
    if (path == "/ours") return kOurExe;
    if (path == "/other") return FileIdentity{8, 78};
    return std::nullopt;
  }
  // Differs on purpose from the 7 in the socket's ids, so the tests can tell which of the two pids
  // ends up in the verdict and in polkit's subject.
  std::int32_t Pid() const override { return 42; }
  // nullopt plays a process whose start time cannot be read, which makes a polkit rule fail.
  std::optional<std::uint64_t> StartTime() override { return start_time_; }

 private:
  std::optional<std::uint64_t> start_time_;
};

class Process final : public PeerProcess {
 public:
  bool pinnable = true;
  std::optional<std::uint64_t> start_time = 4242;
  int pins = 0;
  std::vector<Clause> exe_clauses;
  std::unique_ptr<admission::PeerFacts> Pin(const std::vector<Clause>& clauses) override {
    // Counted before the check below, so a failed attempt counts as well: the case with a process
    // that cannot be pinned still expects one.
    ++pins;
    exe_clauses = clauses;
    if (!pinnable) return nullptr;
    return std::make_unique<Facts>(start_time);
  }
};

TEST(AdmissionRulesTest, GrantIsTheUnionOfTheRulesThatHold) {
  const Grant read = Grant::Of(CommandSet::kRead);
  const Grant control = Grant::Of(CommandSet::kControl);
  const Grant tools = Grant::Of(CommandSet::kTools);
  const std::string other = std::to_string(kMe + 1);
  struct Case {
    const char* name;
    std::vector<AdmissionRule> rules;
    std::string grant;    // Describe() of the grant, "quit" aside; "" refused
    // Names the rules that failed, and may be filled although the peer was admitted: a failing
    // rule b beside a holding rule a gives the grant "read" and the text "b: uid 1001".
    std::string refusal;  // the whole refusal text
    std::string sources;
    std::string polkit;   // Describe() of the part left to polkit
    SocketDecision by_ids;
    int pins;  // times the process was pinned
    bool pinnable = true;
    std::optional<std::uint64_t> start_time = 4242;
  };
  // In the first mixed polkit case, rule a grants read outright. Rule p offers nothing beyond read
  // and is left out of the sources; q adds control, so the sources are "a, q" and only control is
  // left to polkit. In the case that needs no pin, b's exe clause goes unchecked because a has
  // already granted all that b could add.
  const std::vector<Case> cases = {
      {"one rule", {Rule("a", {Uid(kMe)}, read)}, "read", "", "a", "", SocketDecision::kAdmitted, 0},
      {"union of two", {Rule("a", {Uid(kMe)}, read), Rule("b", {Uid(kMe)}, control)}, "read control", "", "a, b", "",
       SocketDecision::kAdmitted, 0},
      {"a failing rule adds nothing", {Rule("a", {Uid(kMe)}, read), Rule("b", {Uid(kMe + 1)}, control)}, "read",
       "b: uid " + other, "a", "", SocketDecision::kAdmitted, 0},
      {"none holds", {Rule("a", {Uid(kMe + 1)}, read)}, "", "a: uid " + other, "", "", SocketDecision::kRefused, 0},
      {"every rule's failure is named",
       {Rule("built-in", {Uid(0), Exe("/ours")}, Grant::All()), Rule("a", {Uid(kMe), Exe("/other")}, read)}, "",
       "built-in: uid 0; a: exe \"/other\"", "", "", SocketDecision::kNeedsProcess, 1},
      {"a polkit rule leaves to polkit what no other rule grants",
       {Rule("a", {Uid(kMe)}, read), Rule("p", {}, read, true), Rule("q", {}, Both(read, control), true)},
       "read control", "", "a, q", "control", SocketDecision::kNeedsProcess, 1},
      {"a polkit rule alone admits, every set left to polkit", {Rule("p", {}, Both(read, control), true)},
       "read control", "", "p", "read control", SocketDecision::kNeedsProcess, 1},
      {"pinned once for every rule that needs it",
       {Rule("a", {Exe("/ours")}, read), Rule("b", {Exe("/other")}, control), Rule("c", {Exe("/ours")}, tools)},
       "read tools", "b: exe \"/other\"", "a, c", "", SocketDecision::kNeedsProcess, 1},
      {"a rule that adds nothing needs no pin", {Rule("a", {Uid(kMe)}, read), Rule("b", {Exe("/ours")}, read)},
       "read", "", "a", "", SocketDecision::kAdmitted, 0},
      {"a process that cannot be pinned", {Rule("a", {Uid(kMe)}, read), Rule("b", {Exe("/ours")}, control)}, "read",
       "b: its process cannot be pinned", "a", "", SocketDecision::kNeedsProcess, 1, false},
      {"polkit without a start time", {Rule("p", {}, read, true)}, "",
       "p: polkit: the process's start time cannot be read", "", "", SocketDecision::kNeedsProcess, 1, true,
       std::nullopt},
      {"no rule at all", {}, "", "no client rule", "", "", SocketDecision::kRefused, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerIds ids{7, kMe, 100, std::vector<std::uint32_t>{}};
    Process process;
    process.pinnable = c.pinnable;
    process.start_time = c.start_time;
    const PeerVerdict verdict = AdmitByRules(ids, AdmissionRules{c.rules}, process);
    // The helper Rule puts "quit" into every rule, so each grant that is not empty describes
    // itself with that word after its sets.
    EXPECT_EQ(verdict.grant.Empty() ? "" : verdict.grant.Describe(), c.grant.empty() ? "" : c.grant + " quit");
    EXPECT_EQ(verdict.refusal, c.refusal);
    EXPECT_EQ(verdict.sources, c.sources);
    EXPECT_EQ(verdict.pid, 7);
    EXPECT_EQ(verdict.uid, kMe);
    EXPECT_EQ(verdict.polkit.Describe(), c.polkit);
    if (!c.polkit.empty()) {
      // polkit tells processes apart by pid and start time together, so that a pid taken over by a
      // later process does not pass for the peer.
      EXPECT_EQ(verdict.subject, (PolkitSubject{7, 4242, kMe})) << "the socket's pid, the pinned process's start";
    }
    EXPECT_EQ(process.pins, c.pins);
    PeerVerdict by_ids;
    // The decision from ids alone has to agree with the full one. In this table the process is
    // pinned once exactly where the answer is kNeedsProcess, and not at all where the ids settle
    // the matter.
    EXPECT_EQ(DecideRulesByIds(ids, AdmissionRules{c.rules}, by_ids), c.by_ids);
    // Only a refusal is final at this stage, so only then must the text equal that of the full
    // decision.
    if (c.by_ids == SocketDecision::kRefused) EXPECT_EQ(by_ids.refusal, c.refusal);
  }
}

TEST(AdmissionRulesTest, UnreadIdsRefuseBeforeAnythingIsAsked) {
  // This rule has no clauses and would leave any peer to polkit, so the refusal can come only from
  // the missing ids.
  const AdmissionRules rules{{Rule("p", {}, Grant::All(), true)}};
  Process process;
  const PeerVerdict verdict = AdmitByRules(std::nullopt, rules, process);
  EXPECT_TRUE(verdict.grant.Empty());
  EXPECT_EQ(verdict.refusal, "the socket's peer ids cannot be read");
  EXPECT_EQ(process.pins, 0);
  EXPECT_TRUE(verdict.polkit.Empty());
  PeerVerdict by_ids;
  EXPECT_EQ(DecideRulesByIds(std::nullopt, rules, by_ids), SocketDecision::kRefused);
  EXPECT_EQ(by_ids.refusal, verdict.refusal);
}

// polkit is asked at the first command of a set left to it, once for the connection:
// its answer holds for every key of the set, and nothing else is ever asked.
TEST(AdmissionRulesTest, ConnectionAsksPolkitOncePerSetAtItsFirstCommand) {
  const Grant read = Grant::Of(CommandSet::kRead);
  const Grant control = Grant::Of(CommandSet::kControl);
  struct Case {
    const char* name;
    Grant grant;   // admission's, "quit" aside
    Grant polkit;  // the part left to polkit
    std::vector<std::string> keys;
    std::vector<PolkitAnswer> answers;  // polkit's, in the order asked
    std::vector<bool> allowed;
    std::vector<std::string> asked;
  };
  // In the case of two refusals, "kill" asks about control and gets a no, "setpriority" belongs to
  // the same set and is refused without a question, "pidname" asks about read and gets a yes, and
  // the second "kill" reuses the first answer. Four commands thus cost two questions.
  const std::vector<Case> cases = {
      {"a sure grant asks nothing", read, {}, {"pidname", "kill"}, {}, {true, false}, {}},
      {"yes holds for the whole set",
       Both(read, control),
       Both(read, control),
       {"pidname", "arguments", "pidinfo"},
       {PolkitAnswer::kAuthorized},
       {true, true, true},
       {"org.privhelper.read"}},
      {"no holds too, and only that set",
       Both(read, control),
       Both(read, control),
       {"kill", "setpriority", "pidname", "kill"},
       {PolkitAnswer::kNotAuthorized, PolkitAnswer::kAuthorized},
       {false, false, true, false},
       {"org.privhelper.control", "org.privhelper.read"}},
      {"a silent polkitd is a no for the connection",
       read,
       read,
       {"pidname", "pidname"},
       {PolkitAnswer::kNoAnswer},
       {false, false},
       {"org.privhelper.read"}},
      {"a key outside the grant is never asked", read, read, {"kill", "throttle"}, {}, {false, false}, {}},
      {"only the keys left to polkit ask",
       Both(read, control),
       control,
       {"pidname", "kill", "pidname"},
       {PolkitAnswer::kUnavailable},
       {true, false, true},
       {"org.privhelper.control"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerVerdict verdict;
    verdict.grant = Both(c.grant, *Grant::OfKey("quit"));
    verdict.polkit = c.polkit;
    verdict.subject = {7, 4242, kMe};
    // One object serves all the keys of a case, since it is what remembers polkit's answers; a new
    // one for each key would ask again.
    ConnectionGrant grant(verdict);
    std::vector<std::string> asked;
    const PolkitCheck polkit = [&](const PolkitSubject& subject, std::string_view action) {
      EXPECT_EQ(subject, verdict.subject);
      asked.emplace_back(action);
      // The question has already been recorded, so its answer is at size - 1. A question beyond
      // the script gets kError instead of reading past the end, and shows up as an extra entry in
      // asked.
      return asked.size() <= c.answers.size() ? c.answers[asked.size() - 1] : PolkitAnswer::kError;
    };
    std::vector<bool> allowed;
    for (const std::string& key : c.keys) allowed.push_back(grant.Allows(key, polkit));
    EXPECT_EQ(allowed, c.allowed);
    EXPECT_EQ(asked, c.asked);
    EXPECT_TRUE(grant.Allows("quit", polkit));
  }
}

// "environment" holds no command: it is asked about where a reply would carry it, once,
// apart from the read commands' own question.
TEST(AdmissionRulesTest, ACommandlessSetIsAskedOnceWhereItIsUsed) {
  for (const PolkitAnswer said : {PolkitAnswer::kAuthorized, PolkitAnswer::kNotAuthorized}) {
    SCOPED_TRACE(std::string(PolkitAnswerName(said)));
    PeerVerdict verdict;
    verdict.grant = Both(Grant::Of(CommandSet::kRead), Grant::Of(CommandSet::kEnvironment));
    // Only this set is left to polkit, so the read commands must pass without any question.
    verdict.polkit = Grant::Of(CommandSet::kEnvironment);
    ConnectionGrant grant(verdict);
    std::vector<std::string> asked;
    const PolkitCheck polkit = [&](const PolkitSubject&, std::string_view action) {
      asked.emplace_back(action);
      return said;
    };
    EXPECT_TRUE(grant.Allows("arguments", polkit));
    EXPECT_TRUE(asked.empty()) << "read is granted outright";
    const bool yes = said == PolkitAnswer::kAuthorized;
    EXPECT_EQ(grant.Holds(CommandSet::kEnvironment, polkit), yes);
    // Repeated to show that the answer is remembered, a no as well as a yes: the list below still
    // holds a single question.
    EXPECT_EQ(grant.Holds(CommandSet::kEnvironment, polkit), yes);
    EXPECT_EQ(asked, std::vector<std::string>{"org.privhelper.environment"});
    EXPECT_TRUE(grant.Allows("arguments", polkit));
    // Control is not in the grant at all, so the answer is no without asking, and the count stays
    // at one.
    EXPECT_FALSE(grant.Holds(CommandSet::kControl, polkit));
    EXPECT_EQ(asked.size(), 1u);
  }
}

// A flood of refusals at accept builds no text unless asked to.
TEST(AdmissionRulesTest, AnUndescribedRefusalBuildsNoText) {
  const AdmissionRules rules{{Rule("a", {Uid(kMe + 1)}, Grant::All())}};
  PeerVerdict verdict;
  // The last argument turns the description off. The decision is the same and the uid is still
  // filled in; only the text stays empty.
  EXPECT_EQ(DecideRulesByIds(PeerIds{7, kMe, 100, {}}, rules, verdict, false), SocketDecision::kRefused);
  EXPECT_EQ(verdict.refusal, "");
  EXPECT_EQ(verdict.uid, kMe);
}

}  // namespace
}  // namespace privhelper::policy
