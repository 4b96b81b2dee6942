// The user accounting: each resource's bounds per user, in total and with root's
// reserve; charges that give back what they hold however they end; the bounds at
// accept, without sockets.
#include "accounting/user_accounting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "accounting/connection_gate.h"

namespace privhelper::accounting {
namespace {

constexpr std::uint32_t kRoot = 0;
constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;

TEST(UserAccountingTest, EachLimitStopsItsUsersAndKeepsRootsReserve) {
  struct Take {
    std::uint32_t uid;
    std::uint64_t amount;
    Refusal expected;
  };
  struct Case {
    const char* name;
    Limit limit;
    std::vector<Take> takes;  // each kept until the case ends
  };
  const Case cases[] = {
      {"no bound", {}, {{kAlice, 1u << 30, Refusal::kNone}, {kBob, 1u << 30, Refusal::kNone}}},
      {"a user's share",
       {.per_user = 2},
       {{kAlice, 1, Refusal::kNone}, {kAlice, 2, Refusal::kUserShare}, {kAlice, 1, Refusal::kNone},
        {kAlice, 1, Refusal::kUserShare}, {kBob, 2, Refusal::kNone}, {kRoot, 5, Refusal::kNone}}},
      {"root held to the share too",
       {.per_user = 2, .root_per_user = true},
       {{kRoot, 2, Refusal::kNone}, {kRoot, 1, Refusal::kUserShare}}},
      {"the total",
       {.total = 3},
       {{kAlice, 2, Refusal::kNone}, {kBob, 2, Refusal::kTotal}, {kBob, 1, Refusal::kNone},
        {kRoot, 1, Refusal::kTotal}}},
      // As tool runs: the users together leave the reserve; root's own use is not theirs.
      {"the reserve against the users' use",
       {.total = 5, .per_user = 2, .root_reserve = 2, .root_per_user = true},
       {{kRoot, 2, Refusal::kNone}, {kAlice, 2, Refusal::kNone}, {kBob, 1, Refusal::kNone},
        {kBob, 1, Refusal::kTotal}, {kRoot, 1, Refusal::kUserShare}}},
      // As connections: the users stop where everyone's use meets the reserve.
      {"the reserve against everyone's use",
       {.total = 6, .per_user = 2, .root_reserve = 2, .reserve_counts_root = true},
       {{kRoot, 1, Refusal::kNone}, {kAlice, 2, Refusal::kNone}, {kBob, 1, Refusal::kNone},
        {kBob, 1, Refusal::kTotal}, {kRoot, 2, Refusal::kNone}, {kRoot, 1, Refusal::kTotal}}},
      // As pending admissions: root is bounded elsewhere, and its burst takes no user's
      // place (a user of the stress run was shut out by 64 of root's peers at once).
      {"root unbounded",
       {.total = 3, .per_user = 1, .root_reserve = 1, .root_unbounded = true},
       {{kAlice, 1, Refusal::kNone}, {kBob, 1, Refusal::kNone}, {2000, 1, Refusal::kTotal},
        {kRoot, 5, Refusal::kNone}, {kRoot, 1, Refusal::kNone}}},
      {"root's burst first",
       {.total = 3, .per_user = 1, .root_reserve = 1, .root_unbounded = true},
       {{kRoot, 5, Refusal::kNone}, {kAlice, 1, Refusal::kNone}, {kBob, 1, Refusal::kNone},
        {2000, 1, Refusal::kTotal}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserAccounting accounting;
    accounting.SetLimit(Resource::kToolRuns, c.limit);
    std::vector<Charge> held;
    std::uint64_t expected_total = 0;
    for (const Take& take : c.takes) {
      SCOPED_TRACE("uid " + std::to_string(take.uid) + " takes " + std::to_string(take.amount));
      Refusal why = Refusal::kNone;
      auto charge = accounting.TryCharge(accounting.UserOf(take.uid), Resource::kToolRuns, take.amount, &why);
      EXPECT_EQ(why, take.expected);
      EXPECT_EQ(charge.has_value(), take.expected == Refusal::kNone);
      if (charge) {
        expected_total += take.amount;
        held.push_back(std::move(*charge));
      }
      EXPECT_EQ(accounting.InUse(Resource::kToolRuns), expected_total) << "a refusal takes nothing";
    }
    held.clear();
    EXPECT_EQ(accounting.InUse(Resource::kToolRuns), 0u);
    EXPECT_EQ(accounting.UsersInUse(Resource::kToolRuns), 0u);
    EXPECT_EQ(accounting.InUse(kAlice, Resource::kToolRuns), 0u);
  }
}

TEST(UserAccountingTest, ChargesGiveBackExactlyWhatTheyHold) {
  UserAccounting accounting;
  accounting.SetLimit(Resource::kKeptDescriptors, {.total = 10, .per_user = 6});
  const auto alice = accounting.UserOf(kAlice);
  EXPECT_EQ(accounting.UserOf(kAlice), alice) << "one user object while it is held";
  {
    auto charge = accounting.TryCharge(alice, Resource::kKeptDescriptors, 4);
    ASSERT_TRUE(charge);
    EXPECT_TRUE(charge->TryGrow(2));
    EXPECT_FALSE(charge->TryGrow(1)) << "past the share";
    EXPECT_EQ(charge->amount(), 6u);
    charge->Shrink(5);
    EXPECT_EQ(alice->InUse(Resource::kKeptDescriptors), 1u);
    Charge moved = std::move(*charge);
    charge.reset();
    EXPECT_EQ(accounting.InUse(Resource::kKeptDescriptors), 1u) << "a move neither doubles nor drops it";
    Charge assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.amount(), 1u);
    auto other = accounting.TryCharge(alice, Resource::kKeptDescriptors, 2);
    ASSERT_TRUE(other);
    assigned = std::move(*other);  // the one it held goes back
    EXPECT_EQ(accounting.InUse(Resource::kKeptDescriptors), 2u);
  }
  EXPECT_EQ(accounting.InUse(Resource::kKeptDescriptors), 0u);
  EXPECT_EQ(accounting.InUse(Resource::kConnections), 0u) << "resources are apart";
}

TEST(UserAccountingTest, AUserWhoHoldsNothingLeavesTheTable) {
  UserAccounting accounting;
  std::optional<Charge> charge = accounting.TryCharge(accounting.UserOf(kBob), Resource::kReplyBytes, 100);
  ASSERT_TRUE(charge);
  EXPECT_EQ(accounting.InUse(kBob, Resource::kReplyBytes), 100u);
  EXPECT_EQ(accounting.UsersHeld(), 1u);
  charge.reset();
  EXPECT_EQ(accounting.UsersHeld(), 0u) << "a flood of uids leaves nothing behind";
  EXPECT_EQ(accounting.InUse(kBob, Resource::kReplyBytes), 0u);
  // Made again while the old one's entry would be gone: the table keeps the new one.
  const auto again = accounting.UserOf(kBob);
  EXPECT_EQ(accounting.UserOf(kBob), again);
  EXPECT_EQ(accounting.UsersHeld(), 1u);
}

// The uids of a user's subordinate ranges are that user for every share; a uid whose
// owner would be root is its own, and root is always root.
TEST(UserAccountingTest, SubordinateUidsCountInTheirOwnersShares) {
  UserAccounting accounting;
  accounting.SetLimit(Resource::kConnections, {.per_user = 2});
  accounting.SetOwners([](std::uint32_t uid) -> std::uint32_t {
    if (uid >= 100000 && uid < 165536) return kAlice;
    if (uid == 7 || uid == 0) return kBob;  // a table that names root is not obeyed for it
    if (uid == 8) return kRoot;
    return uid;
  });
  EXPECT_EQ(accounting.UserOf(100001), accounting.UserOf(kAlice));
  EXPECT_EQ(accounting.UserOf(100001)->uid(), kAlice) << "its shares, and its tool runs, are the owner's";
  std::vector<Charge> held;
  for (std::uint32_t uid : {kAlice, 100001u}) {
    auto charge = accounting.TryCharge(accounting.UserOf(uid), Resource::kConnections, 1);
    ASSERT_TRUE(charge) << uid;
    held.push_back(std::move(*charge));
  }
  Refusal why = Refusal::kNone;
  EXPECT_FALSE(accounting.TryCharge(accounting.UserOf(165535), Resource::kConnections, 1, &why));
  EXPECT_EQ(why, Refusal::kUserShare) << "a third uid of the range finds the owner's share full";
  EXPECT_TRUE(accounting.TryCharge(accounting.UserOf(165536), Resource::kConnections, 1)) << "past the range";
  EXPECT_EQ(accounting.UserOf(8)->uid(), 8u) << "nobody else's uid counts as root";
  EXPECT_EQ(accounting.UserOf(kRoot)->uid(), kRoot);
  accounting.SetOwners({});
  EXPECT_EQ(accounting.UserOf(100001)->uid(), 100001u) << "a reload without the file: every uid its own";
}

// Peer threads charge at once: no bound is ever passed, and all is given back.
TEST(UserAccountingTest, ConcurrentChargesNeverPassABound) {
  UserAccounting accounting;
  accounting.SetLimit(Resource::kReplyBytes, {.total = 40, .per_user = 25, .root_reserve = 10, .root_per_user = true});
  std::atomic<bool> passed{false};
  std::vector<std::thread> threads;
  for (std::uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::uint32_t uid = t % 4;  // root among them
      for (int i = 0; i < 2000; ++i) {
        const auto user = accounting.UserOf(uid);
        auto charge = accounting.TryCharge(user, Resource::kReplyBytes, 1 + (i % 7));
        if (accounting.InUse(Resource::kReplyBytes) > 40 || accounting.UsersInUse(Resource::kReplyBytes) > 30 ||
            user->InUse(Resource::kReplyBytes) > 25) {
          passed = true;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(passed.load());
  EXPECT_EQ(accounting.InUse(Resource::kReplyBytes), 0u);
  EXPECT_EQ(accounting.UsersInUse(Resource::kReplyBytes), 0u);
}

TEST(UserAccountingTest, LogLinesAreOnePerUidPerIntervalForEachKind) {
  UserAccounting accounting;
  std::uint64_t suppressed = 0;
  EXPECT_TRUE(accounting.AllowLogLine(LogLine::kRefusal, kAlice, suppressed));
  EXPECT_FALSE(accounting.AllowLogLine(LogLine::kRefusal, kAlice, suppressed));
  EXPECT_TRUE(accounting.AllowLogLine(LogLine::kDenial, kAlice, suppressed)) << "a denial is another kind";
  EXPECT_TRUE(accounting.AllowLogLine(LogLine::kRefusal, kBob, suppressed));
}

// The daemon's connection bounds, as the accepting thread applies them: six in all,
// two kept for root, two for each user and one pending each; two pending in all.
TEST(ConnectionGateTest, SharesReserveAndPendingPlaces) {
  UserAccounting accounting;
  SetConnectionLimits(accounting, {.connections = 6,
                                   .pending = 2,
                                   .per_uid_connections = 2,
                                   .per_uid_pending = 1,
                                   .root_reserved = 2});
  ConnectionGate gate(accounting);
  std::vector<ConnectionTicket> held;
  auto admit = [&](std::uint32_t uid, bool pending) {
    auto ticket = gate.Admit(uid, pending);
    if (!ticket) return false;
    held.push_back(std::move(*ticket));
    return true;
  };
  EXPECT_TRUE(admit(kAlice, true));
  EXPECT_FALSE(admit(kAlice, true)) << "one pending place per user";
  EXPECT_EQ(accounting.InUse(Resource::kConnections), 1u) << "the refused one gave its place back";
  EXPECT_TRUE(admit(kAlice, false));
  EXPECT_FALSE(admit(kAlice, false)) << "two connections per user";
  EXPECT_TRUE(admit(kBob, true));
  EXPECT_FALSE(admit(2000, true)) << "two pending places in all";
  EXPECT_TRUE(admit(kRoot, false));
  EXPECT_FALSE(admit(2000, false)) << "what is left is root's";
  EXPECT_TRUE(admit(kRoot, false));
  EXPECT_TRUE(admit(kRoot, false)) << "root is held to no share";
  EXPECT_FALSE(admit(kRoot, false)) << "six in all";
  held[0].EndPending();
  EXPECT_FALSE(held[0].pending());
  EXPECT_EQ(accounting.InUse(Resource::kPending), 1u);
  held.clear();
  EXPECT_EQ(accounting.InUse(Resource::kConnections), 0u);
  EXPECT_EQ(accounting.InUse(Resource::kPending), 0u);
}

// The accepting thread never waits: a peer that finds no pending place is refused at
// once (its connection place given back), root still finds one of its own, and the
// refused user is admitted again once a place is free.
TEST(ConnectionGateTest, NoPendingPlaceIsRefusedAtOnceAndRootKeepsItsOwn) {
  UserAccounting accounting;
  SetConnectionLimits(accounting, {.connections = 16, .pending = 4, .per_uid_pending = 1, .root_pending = 2});
  ConnectionGate gate(accounting);
  std::vector<ConnectionTicket> users;
  for (std::uint32_t uid : {kAlice, kBob}) {
    auto ticket = gate.Admit(uid, true);
    ASSERT_TRUE(ticket);
    users.push_back(std::move(*ticket));
  }
  const std::uint32_t carol = 1002;
  ASSERT_TRUE(gate.Admit(carol, false)) << "a peer judged by its ids needs no pending place";
  EXPECT_FALSE(gate.Admit(kBob, true)) << "past its share";
  EXPECT_FALSE(gate.Admit(carol, true)) << "the users' two places are taken: refused, not queued";
  EXPECT_EQ(accounting.InUse(Resource::kConnections), 2u) << "a refused peer holds nothing";
  std::vector<ConnectionTicket> root;
  for (int i = 0; i < 2; ++i) {
    auto ticket = gate.Admit(kRoot, true);
    ASSERT_TRUE(ticket) << "root's place " << i;
    root.push_back(std::move(*ticket));
  }
  EXPECT_EQ(accounting.InUse(Resource::kPending), 4u);
  for (int i = 0; i < 3; ++i) {
    auto ticket = gate.Admit(kRoot, true);
    ASSERT_TRUE(ticket) << "root is held to its connections alone: a burst of its clients is judged at once";
    root.push_back(std::move(*ticket));
  }
  EXPECT_FALSE(gate.Admit(carol, true)) << "the users' places are still taken";
  users[0].EndPending();
  EXPECT_TRUE(gate.Admit(carol, true)) << "a place given back is taken by the next peer that asks, "
                                          "whatever burst of root's clients is being judged";
}

}  // namespace
}  // namespace privhelper::accounting
