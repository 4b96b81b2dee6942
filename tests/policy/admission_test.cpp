// Admission as the daemon applies it, without a socket: the rules in force, and the
// log lines a refusal, a denial and a silent polkitd cost.
#include "policy/admission.h"

#include <gtest/gtest.h>

#include "fakes/fake_system_log.h"

namespace privhelper::policy {
namespace {

using admission::PeerIds;
using admission::SocketDecision;

// Feeds made-up peers to an Admission object and compares its decisions, grants and exact log
// lines. A Fixture ties the object to a captured log and to a lookup that turns a pid into a path.
// Peers go through Decide, which sees ids alone, or Admit, which also gets a PeerProcess; the
// polkit test then carries the verdict on into CommandGranted. Rules must be fetched after
// SetPolicyClients, since the tests judge peers by what Rules returned.
constexpr std::uint32_t kAlice = 1000;

// Stands for a peer whose process cannot be pinned. Rules made of id clauses are still decided:
// uid 1000 gets nothing under the built-in rule, yet gets "read" once a policy client names that
// uid.
class NoProcess final : public PeerProcess {
 public:
  std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>&) override { return nullptr; }
};

struct Fixture {
  // Members are built in this order, so the log and the accounting exist before admission receives
  // them and are destroyed after it.
  testing::FakeLog log;
  accounting::UserAccounting accounting;
  Admission admission{"uid 0", log, accounting, [](std::int32_t pid) { return "/bin/p" + std::to_string(pid); }};
};

TEST(AdmissionTest, ARefusalIsLoggedOncePerUidAndIntervalNamingWhatFailed) {
  Fixture f;
  const auto rules = f.admission.Rules();
  const PeerIds alice{42, kAlice, 100, {}};
  EXPECT_EQ(f.admission.Decide(*rules, alice), SocketDecision::kRefused);
  // Same uid under another pid: no line for pid 43 may appear below, because the limit counts by
  // uid and not by process.
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{43, kAlice, 100, {}}), SocketDecision::kRefused);
  NoProcess process;
  // Admit refuses the same peer again and must not add a line of its own, so both entry points
  // share one limit.
  EXPECT_TRUE(f.admission.Admit(*rules, alice, process).grant.Empty());
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{7, 0, 0, {}}), SocketDecision::kAdmitted);
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{44, kAlice + 1, 100, {}}), SocketDecision::kRefused);
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "Refused client: pid 42, uid 1000, executable /bin/p42, failed: built-in: uid 0",
                               "Refused client: pid 44, uid 1001, executable /bin/p44, failed: built-in: uid 0"}));
}

TEST(AdmissionTest, PolicyClientsJoinTheBuiltInRule) {
  Fixture f;
  // One uid clause, no polkit, and a grant of the read set. The built-in rule stays first, so the
  // total is two.
  f.admission.SetPolicyClients({{"/etc/a.conf", {{admission::Clause::Kind::kUid, kAlice, {}}}, false,
                                 Grant::Of(CommandSet::kRead)}});
  const auto rules = f.admission.Rules();
  ASSERT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(rules->rules[0].source, "built-in");
  NoProcess process;
  const PeerVerdict verdict = f.admission.Admit(*rules, PeerIds{42, kAlice, 100, {}}, process);
  EXPECT_EQ(verdict.grant.Describe(), "read");
  EXPECT_EQ(verdict.sources, "/etc/a.conf");
  EXPECT_TRUE(f.log.lines().empty());
  // "uid" without a number is refused by the parser, which leaves the rule list empty. The empty
  // path lookup does no harm here, as this object is never asked to judge a peer.
  Admission broken("uid", f.log, f.accounting, {});
  EXPECT_FALSE(broken.BuiltInParses());
  EXPECT_TRUE(broken.Rules()->rules.empty()) << "a requirement that does not parse admits nobody";
}

TEST(AdmissionTest, ADeniedCommandIsLoggedOncePerUidAndInterval) {
  Fixture f;
  f.admission.ReportDenied(42, kAlice, "kill");
  // Dropped although the command text differs from the first: the limit is per uid, not per
  // command. The next call has a new uid, so its newline shows up in the log as a visible \n and
  // cannot split the line.
  f.admission.ReportDenied(42, kAlice, "kill\n");
  f.admission.ReportDenied(50, kAlice + 1, "kill\n");
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{"Denied command kill to client pid 42, uid 1000",
                                                     "Denied command kill\\n to client pid 50, uid 1001"}));
}

class PinnedAlice final : public PeerProcess {
 public:
  class Facts final : public admission::PeerFacts {
   public:
    std::uint32_t EffectiveUid() const override { return kAlice; }
    std::uint32_t EffectiveGid() const override { return 100; }
    std::optional<std::vector<std::uint32_t>> Groups() const override { return std::nullopt; }
    std::optional<admission::FileIdentity> Executable() override { return std::nullopt; }
    std::optional<std::string> ExecutableDigest() override { return std::nullopt; }
    std::optional<admission::FileIdentity> NamedFile(const std::string&) const override { return std::nullopt; }
    // The one optional fact that has a value; groups, executable, digest and named files stay
    // unknown. The fixed uid 1000 does not matter while the loop passes 1000 to 1004, because the
    // polkit rule under test has no clauses.
    std::optional<std::uint64_t> StartTime() override { return 1; }
  };
  std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>&) override {
    return std::make_unique<Facts>();
  }
};

// A polkit rule admits without a question; a command's denial names polkit's answer;
// a polkitd that is not there is said once, until it answers again.
TEST(AdmissionTest, PolkitIsAskedAtTheCommandAndASilentPolkitdIsLoggedOnce) {
  Fixture f;
  // No clauses but the polkit flag set: the peer is let in on this rule, and the question waits
  // for the command.
  f.admission.SetPolicyClients({{"/etc/p.conf", {}, true, Grant::Of(CommandSet::kRead)}});
  std::vector<PolkitAnswer> answers = {PolkitAnswer::kUnavailable, PolkitAnswer::kNoAnswer,
                                       PolkitAnswer::kNotAuthorized, PolkitAnswer::kUnavailable,
                                       PolkitAnswer::kAuthorized};
  std::size_t next = 0;
  const PolkitAsk polkit = [&](const PolkitSubject&, std::string_view, std::string* detail) {
    *detail = "no bus\n";
    // The counter records how often polkit was asked, and at() throws if a sixth question comes.
    return answers.at(next++);
  };
  PinnedAlice process;
  std::vector<bool> granted;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Another uid each time, so every denial has its line.
    const std::uint32_t uid = kAlice + static_cast<std::uint32_t>(i);
    const PeerVerdict verdict = f.admission.Admit(*f.admission.Rules(), PeerIds{42, uid, 100, {}}, process);
    // The rule grants only the read set, so the "quit" here was added on the way to the verdict.
    EXPECT_EQ(verdict.grant.Describe(), "read quit");
    EXPECT_EQ(next, i) << "admission asks polkit nothing";
    ConnectionGrant grant(verdict);
    granted.push_back(f.admission.CommandGranted(grant, 42, uid, "pidname", polkit));
  }
  EXPECT_EQ(granted, (std::vector<bool>{false, false, false, false, true}));
  // Only the fifth answer grants, and it logs nothing. The unavailable line precedes its denial at
  // i = 0 and returns at i = 3, after the kNotAuthorized answer at i = 2. The detail text appears
  // only in those lines, with its newline escaped.
  EXPECT_EQ(f.log.lines(),
            (std::vector<std::string>{
                "polkit: polkitd unavailable: no bus\\n; the commands it would grant are denied.",
                "Denied command pidname to client pid 42, uid 1000 (polkit: org.privhelper.read polkitd unavailable)",
                "Denied command pidname to client pid 42, uid 1001 (polkit: org.privhelper.read polkitd did not "
                "answer in time)",
                "Denied command pidname to client pid 42, uid 1002 (polkit: org.privhelper.read not authorized)",
                "polkit: polkitd unavailable: no bus\\n; the commands it would grant are denied.",
                "Denied command pidname to client pid 42, uid 1003 (polkit: org.privhelper.read polkitd unavailable)"}));
}

}  // namespace
}  // namespace privhelper::policy
