// The daemon's shares as built: whatever one user, or every user together, holds of a
// resource, another user still has room within its share and root's own client its
// largest need.
#include "daemon/shares.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accounting/user_accounting.h"
#include "wire/wire.h"

namespace privhelper::accounting {
namespace {

constexpr std::uint64_t kKeptBudget = 6144;  // the process records' budget at the usual descriptor limit

UserAccounting& Charged(UserAccounting& accounting) {
  SetConnectionLimits(accounting, built::ConnectionShares(kKeptBudget));
  accounting.SetLimit(Resource::kToolRuns, ToolRunLimit(built::ToolRunShares()));
  return accounting;
}

// Takes `step` at a time for `uid` until refused; what was taken is kept in `held`.
Refusal TakeAll(UserAccounting& accounting, std::uint32_t uid, Resource resource, std::uint64_t step,
                std::vector<Charge>& held) {
  const auto user = accounting.UserOf(uid);
  for (;;) {
    Refusal why = Refusal::kNone;
    auto charge = accounting.TryCharge(user, resource, step, &why);
    if (!charge) return why;
    held.push_back(std::move(*charge));
  }
}

TEST(DaemonSharesTest, RootAndAnHonestUserAreServedWhileOthersSitAtTheirLimits) {
  struct Case {
    const char* name;
    Resource resource;
    std::uint64_t step;       // what a hostile client takes at a time
    std::uint64_t root_need;  // what root's client needs at once
  };
  const Case cases[] = {
      // privhelperctl ps reads over up to three connections, each judged by its executable.
      {"connections", Resource::kConnections, 1, 3},
      {"pending admissions", Resource::kPending, 1, 3},
      {"tool runs", Resource::kToolRuns, 1, 1},
      // The largest frame there is, with its length.
      {"reply bytes", Resource::kReplyBytes, 64 * 1024, wire::kMaxBodyLength + 4},
      {"request bytes", Resource::kRequestBytes, 64 * 1024, 1024 * 1024},
      {"kept descriptors", Resource::kKeptDescriptors, 1, kKeptBudget / 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SCOPED_TRACE("one user at its share");
      UserAccounting accounting;
      std::vector<Charge> held;
      EXPECT_EQ(TakeAll(Charged(accounting), 1000, c.resource, c.step, held), Refusal::kUserShare);
      EXPECT_LT(accounting.InUse(c.resource), accounting.LimitOf(c.resource).total) << "a share well below the total";
      EXPECT_TRUE(accounting.TryCharge(accounting.UserOf(1001), c.resource, c.step)) << "another user is served";
      EXPECT_TRUE(accounting.TryCharge(accounting.UserOf(0), c.resource, c.root_need)) << "root is served";
    }
    {
      SCOPED_TRACE("every user at the total");
      UserAccounting accounting;
      Charged(accounting);
      std::vector<Charge> held;
      std::uint32_t uid = 1000;
      while (TakeAll(accounting, uid, c.resource, c.step, held) == Refusal::kUserShare) ++uid;
      EXPECT_GT(uid, 1001u) << "the total holds more than one share";
      EXPECT_TRUE(accounting.TryCharge(accounting.UserOf(0), c.resource, c.root_need)) << "root is served";
    }
  }
}

// The kept descriptors' budget over the accounting: the same shares, and every
// descriptor given back.
TEST(DaemonSharesTest, KeptDescriptorsAreChargedToTheirUsers) {
  UserAccounting accounting;
  Charged(accounting);
  built::AccountedKeptBudget budget(accounting);
  const int share = static_cast<int>(kKeptBudget / 4);
  for (std::uint32_t uid : {1000u, 1001u, 1002u}) {
    SCOPED_TRACE(uid);
    int kept = 0;
    while (budget.TryCharge(uid, 16)) kept += 16;
    EXPECT_EQ(kept, share) << "a user keeps its share";
    EXPECT_EQ(accounting.InUse(uid, Resource::kKeptDescriptors), static_cast<std::uint64_t>(share));
  }
  EXPECT_FALSE(budget.TryCharge(1003, 1)) << "three users at their share fill the users' room";
  EXPECT_TRUE(budget.TryCharge(0, share)) << "root's reserve is left";
  budget.Release(1000, 16);
  EXPECT_TRUE(budget.TryCharge(1003, 16)) << "what is given back is there for another";
  for (std::uint32_t uid : {1000u, 1001u, 1002u, 1003u, 0u}) budget.Release(uid, share);
  EXPECT_EQ(accounting.InUse(Resource::kKeptDescriptors), 0u);
}

}  // namespace
}  // namespace privhelper::accounting
