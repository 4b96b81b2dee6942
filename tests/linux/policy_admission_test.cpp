// Admission by several rules over a real socket pair (this process is the peer), the
// pinned process's start time polkit is given, and the per-uid log limiter.
#include "platform/linux/policy_admission.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using admission::Clause;

Clause Uid(std::uint32_t id) { return {Clause::Kind::kUid, id, {}}; }

// As a file's rule: "quit" is always in it.
AdmissionRule Rule(std::string source, std::vector<Clause> clauses, policy::Grant grant, bool polkit = false) {
  grant.Add(*policy::Grant::OfKey("quit"));
  return {std::move(source), std::move(clauses), polkit, grant};
}

TEST(PolicyAdmissionTest, GrantIsTheUnionOfTheRulesThatHold) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const std::uint32_t me = ::geteuid();
  const policy::Grant read = policy::Grant::Of(policy::CommandSet::kRead);
  const policy::Grant control = policy::Grant::Of(policy::CommandSet::kControl);
  admission::DigestCache digests;
  std::vector<std::string> asked;
  const PolkitCheck polkit = [&](const PolkitSubject& subject, std::string_view action) {
    EXPECT_EQ(subject.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(subject.uid, me);
    asked.emplace_back(action);
    return action == "org.privhelper.control" ? PolkitAnswer::kAuthorized : PolkitAnswer::kNotAuthorized;
  };
  struct Case {
    const char* name;
    std::vector<AdmissionRule> rules;
    std::string grant;          // Describe() of the grant; "" refused
    std::string refusal_part;   // in the refusal text
    std::vector<std::string> polkit_asked;
  };
  const std::vector<Case> cases = {
      {"one rule", {Rule("a", {Uid(me)}, read)}, "read", "", {}},
      {"union of two", {Rule("a", {Uid(me)}, read), Rule("b", {Uid(me)}, control)}, "read control", "", {}},
      {"a failing rule adds nothing", {Rule("a", {Uid(me)}, read), Rule("b", {Uid(me + 1)}, control)}, "read",
       "b: uid " + std::to_string(me + 1), {}},
      {"none holds", {Rule("a", {Uid(me + 1)}, read)}, "", "a: uid " + std::to_string(me + 1), {}},
      {"polkit asked per set, only for what is missing",
       {Rule("a", {Uid(me)}, read), Rule("p", {}, read, true), Rule("q", {}, control, true)}, "read control",
       "", {"org.privhelper.control"}},
      {"polkit says no", {Rule("p", {}, read, true)}, "", "p: polkit: org.privhelper.read not authorized",
       {"org.privhelper.read"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    const PeerVerdict verdict = AdmitByRules(a.get(), AdmissionRules{c.rules}, digests, polkit);
    EXPECT_EQ(verdict.grant.Empty() ? "" : verdict.grant.Describe(),
              c.grant.empty() ? "" : c.grant + " quit");
    EXPECT_NE(verdict.refusal.find(c.refusal_part), std::string::npos) << verdict.refusal;
    EXPECT_EQ(asked, c.polkit_asked);
    PeerVerdict by_socket;
    const auto decision = DecideRulesBySocket(a.get(), AdmissionRules{c.rules}, by_socket);
    EXPECT_EQ(decision == admission::SocketDecision::kRefused, c.rules.size() == 1 && c.grant.empty() &&
                                                                    !c.rules[0].polkit);
  }
}

// The start time polkit is given is the process's own, as /proc says (field 22).
TEST(PolicyAdmissionTest, PinnedStartTimeIsProcStatField22) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const auto peer = admission::ReadSocketPeer(a.get(), false, admission::KernelPeerCalls());
  ASSERT_TRUE(peer);
  admission::DigestCache digests;
  auto facts = admission::PinPeer(a.get(), *peer, {}, digests);
  ASSERT_NE(facts, nullptr);
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  ASSERT_TRUE(facts->StartTime());
  EXPECT_EQ(*facts->StartTime(), std::stoull(field));
  EXPECT_EQ(facts->Pid(), ::getpid());
}

TEST(PolicyAdmissionTest, LimiterLetsOneLinePerUidPerInterval) {
  PerUidLimiter limiter(std::chrono::seconds(3600));
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(limiter.Allow(1000, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(limiter.Allow(1000, suppressed));
  EXPECT_FALSE(limiter.Allow(1000, suppressed));
  EXPECT_TRUE(limiter.Allow(1001, suppressed)) << "another uid has its own line";
  // A flood from many uids fills the table, then logs nothing more: no growth.
  int allowed = 0;
  for (std::uint32_t uid = 2000; uid < 2000 + 5000; ++uid) allowed += limiter.Allow(uid, suppressed) ? 1 : 0;
  EXPECT_EQ(allowed, 1024 - 2);
  PerUidLimiter now(std::chrono::seconds(0));
  EXPECT_TRUE(now.Allow(7, suppressed));
  EXPECT_TRUE(now.Allow(7, suppressed));
}

}  // namespace
}  // namespace privhelper::linux_platform
