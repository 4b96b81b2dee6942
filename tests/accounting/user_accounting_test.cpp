// The user accounting: each resource's bounds per user, in total and with root's
// reserve; charges that give back what they hold however they end; the bounds at
// accept, without sockets.
#include "accounting/user_accounting.h"

#include <gtest/gtest.h>

#include <atomic>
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
  ConnectionGate gate(accounting, std::chrono::milliseconds(0));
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
  EXPECT_FALSE(admit(kRoot, true)) << "two pending places in all";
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

// A peer that finds every pending place taken waits for one to be given back.
TEST(ConnectionGateTest, APendingPlaceGivenBackIsTakenByTheWaitingPeer) {
  UserAccounting accounting;
  SetConnectionLimits(accounting, {.connections = 4, .pending = 1});
  ConnectionGate gate(accounting, std::chrono::minutes(1));
  std::optional<ConnectionTicket> first = gate.Admit(kAlice, true);
  ASSERT_TRUE(first);
  std::atomic<bool> waiting{false};
  std::thread judge([&] {
    // Give the place back once the second peer is at the gate (or already past it).
    while (!waiting.load()) std::this_thread::yield();
    first->EndPending();
  });
  waiting = true;
  const std::optional<ConnectionTicket> second = gate.Admit(kBob, true);
  judge.join();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->pending());
  EXPECT_EQ(accounting.InUse(Resource::kPending), 1u);
}

}  // namespace
}  // namespace privhelper::accounting
