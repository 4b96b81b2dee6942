// Admission by the rules over a real socket pair (this process is the peer): the ids
// and the pinned process the kernel gives, and the subject polkit will be asked about.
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

// Two rules take part. Rule "a" grants read when both its uid and its exe clause match. Rule "p"
// has no clauses and its flag set, so its control grant is also what the verdict reports under
// polkit.
TEST(PolicyAdmissionTest, TheSocketsIdsAndProcessReachTheRules) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const std::uint32_t me = ::geteuid();
  char exe[4096];
  const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(length, 0);
  const Clause uid{Clause::Kind::kUid, me, {}};
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const Clause our_exe{Clause::Kind::kExe, 0, std::string(exe, static_cast<std::size_t>(length))};
  const policy::Grant read = policy::Grant::Of(policy::CommandSet::kRead);
  admission::DigestCache digests;
  const AdmissionRules rules{{{"a", {uid, our_exe}, false, read}, {"p", {}, true, policy::Grant::Of(policy::CommandSet::kControl)}}};
  const PeerVerdict verdict = AdmitByRules(a.get(), rules, digests);
  EXPECT_EQ(verdict.grant.Describe(), "read control quit");
  EXPECT_EQ(verdict.polkit.Describe(), "control");
  EXPECT_EQ(verdict.subject.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(verdict.subject.uid, me);
  EXPECT_EQ(verdict.refusal, "");
  EXPECT_EQ(verdict.sources, "a, p");
  EXPECT_EQ(verdict.pid, ::getpid());
  PeerVerdict by_socket;
  // The ids from the socket cannot settle the exe clause of "a", so the process is needed, yet the
  // uid is already filled in.
  EXPECT_EQ(DecideRulesBySocket(a.get(), rules, by_socket), admission::SocketDecision::kNeedsProcess);
  EXPECT_EQ(by_socket.uid, me);

  // This uid differs from ours and there is no exe clause, so the socket alone decides. As uid
  // 1000 the refusal reads "b: uid 1001".
  const AdmissionRules other{{{"b", {{Clause::Kind::kUid, me + 1, {}}}, false, read}}};
  EXPECT_EQ(DecideRulesBySocket(a.get(), other, by_socket), admission::SocketDecision::kRefused);
  EXPECT_EQ(by_socket.refusal, "b: uid " + std::to_string(me + 1));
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
  // The command name may itself hold spaces and parentheses, so the split starts after the last
  // ")". Skipping two characters makes the first word field 3, the state.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Counting starts at 3, so the twentieth word read is field 22, and it stays in field after the
  // loop.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  ASSERT_TRUE(facts->StartTime());
  EXPECT_EQ(*facts->StartTime(), std::stoull(field));
  EXPECT_EQ(facts->Pid(), ::getpid());
}

}  // namespace
}  // namespace privhelper::linux_platform
