// Admission as the daemon applies it, without a socket: the rules in force, and the
// log lines a refusal, a denial and a silent polkitd cost.
#include "policy/admission.h"

#include <gtest/gtest.h>

#include "fakes/fake_system_log.h"

namespace privhelper::policy {
namespace {

using admission::PeerIds;
using admission::SocketDecision;

constexpr std::uint32_t kAlice = 1000;

class NoProcess final : public PeerProcess {
 public:
  std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>&) override { return nullptr; }
};

struct Fixture {
  testing::FakeLog log;
  accounting::UserAccounting accounting;
  Admission admission{"uid 0", log, accounting, [](std::int32_t pid) { return "/bin/p" + std::to_string(pid); }};
};

TEST(AdmissionTest, ARefusalIsLoggedOncePerUidAndIntervalNamingWhatFailed) {
  Fixture f;
  const auto rules = f.admission.Rules();
  const PeerIds alice{42, kAlice, 100, {}};
  EXPECT_EQ(f.admission.Decide(*rules, alice), SocketDecision::kRefused);
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{43, kAlice, 100, {}}), SocketDecision::kRefused);
  NoProcess process;
  EXPECT_TRUE(f.admission.Admit(*rules, alice, process, {}).grant.Empty());
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{7, 0, 0, {}}), SocketDecision::kAdmitted);
  EXPECT_EQ(f.admission.Decide(*rules, PeerIds{44, kAlice + 1, 100, {}}), SocketDecision::kRefused);
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{
                               "Refused client: pid 42, uid 1000, executable /bin/p42, failed: built-in: uid 0",
                               "Refused client: pid 44, uid 1001, executable /bin/p44, failed: built-in: uid 0"}));
}

TEST(AdmissionTest, PolicyClientsJoinTheBuiltInRule) {
  Fixture f;
  f.admission.SetPolicyClients({{"/etc/a.conf", {{admission::Clause::Kind::kUid, kAlice, {}}}, false,
                                 Grant::Of(CommandSet::kRead)}});
  const auto rules = f.admission.Rules();
  ASSERT_EQ(rules->rules.size(), 2u);
  EXPECT_EQ(rules->rules[0].source, "built-in");
  NoProcess process;
  const PeerVerdict verdict = f.admission.Admit(*rules, PeerIds{42, kAlice, 100, {}}, process, {});
  EXPECT_EQ(verdict.grant.Describe(), "read");
  EXPECT_EQ(verdict.sources, "/etc/a.conf");
  EXPECT_TRUE(f.log.lines().empty());
  Admission broken("uid", f.log, f.accounting, {});
  EXPECT_FALSE(broken.BuiltInParses());
  EXPECT_TRUE(broken.Rules()->rules.empty()) << "a requirement that does not parse admits nobody";
}

TEST(AdmissionTest, ADeniedCommandIsLoggedOncePerUidAndInterval) {
  Fixture f;
  f.admission.ReportDenied(42, kAlice, "kill");
  f.admission.ReportDenied(42, kAlice, "kill\n");
  f.admission.ReportDenied(50, kAlice + 1, "kill\n");
  EXPECT_EQ(f.log.lines(), (std::vector<std::string>{"Denied command kill to client pid 42, uid 1000",
                                                     "Denied command kill\\n to client pid 50, uid 1001"}));
}

// A polkitd that is not there is said once, until it answers again.
TEST(AdmissionTest, ASilentPolkitdIsLoggedOnceUntilItAnswers) {
  class Pinned final : public PeerProcess {
   public:
    class Facts final : public admission::PeerFacts {
     public:
      std::uint32_t EffectiveUid() const override { return kAlice; }
      std::uint32_t EffectiveGid() const override { return 100; }
      std::optional<std::vector<std::uint32_t>> Groups() const override { return std::nullopt; }
      std::optional<admission::FileIdentity> Executable() override { return std::nullopt; }
      std::optional<std::string> ExecutableDigest() override { return std::nullopt; }
      std::optional<admission::FileIdentity> NamedFile(const std::string&) const override { return std::nullopt; }
      std::optional<std::uint64_t> StartTime() override { return 1; }
    };
    std::unique_ptr<admission::PeerFacts> Pin(const std::vector<admission::Clause>&) override {
      return std::make_unique<Facts>();
    }
  };
  Fixture f;
  f.admission.SetPolicyClients({{"/etc/p.conf", {}, true, Grant::Of(CommandSet::kRead)}});
  std::vector<PolkitAnswer> answers = {PolkitAnswer::kUnavailable, PolkitAnswer::kNoAnswer,
                                       PolkitAnswer::kNotAuthorized, PolkitAnswer::kUnavailable};
  std::size_t next = 0;
  const PolkitAsk polkit = [&](const PolkitSubject&, std::string_view, std::string* detail) {
    *detail = "no bus\n";
    return answers[next++];
  };
  Pinned process;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Another uid each time, so every refusal has its line.
    const PeerVerdict verdict =
        f.admission.Admit(*f.admission.Rules(), PeerIds{42, kAlice + static_cast<std::uint32_t>(i), 100, {}},
                          process, polkit);
    EXPECT_TRUE(verdict.grant.Empty());
  }
  std::vector<std::string> polkit_lines;
  for (const std::string& line : f.log.lines()) {
    if (line.rfind("polkit: ", 0) == 0) polkit_lines.push_back(line);
  }
  EXPECT_EQ(polkit_lines, (std::vector<std::string>{"polkit: polkitd unavailable: no bus\\n; its clients are refused.",
                                                    "polkit: polkitd unavailable: no bus\\n; its clients are refused."}));
}

}  // namespace
}  // namespace privhelper::policy
