#include "platform/linux/slot_stack.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace privhelper::linux_platform {
namespace {

// The place freed last comes back first, as a registry that names peers by address
// expects of clients that come one after another; past what it keeps, the oldest place
// goes back to the allocator and the newest stay.
TEST(SlotStackTest, GivesTheNewestKeptPlaceFirst) {
  struct Case {
    std::size_t kept;
    std::vector<int> given;  // places, by index, in the order given back
    std::vector<int> taken;  // the places the next takes must return
  };
  const Case cases[] = {
      {4, {0, 2, 1}, {1, 2, 0}},
      {2, {0, 1, 2}, {2, 1}},
      {1, {2, 0, 1}, {1}},
  };
  for (const Case& c : cases) {
    SlotStack slots(64, c.kept);
    void* places[3] = {slots.Take(), slots.Take(), slots.Take()};
    ASSERT_NE(places[0], places[1]);
    ASSERT_NE(places[1], places[2]);
    ASSERT_NE(places[0], places[2]);
    for (const int i : c.given) slots.Give(places[i]);
    std::vector<void*> taken;
    for (const int i : c.taken) {
      taken.push_back(slots.Take());
      EXPECT_EQ(taken.back(), places[i]) << "kept " << c.kept << ", take " << taken.size();
    }
    for (void* place : taken) slots.Give(place);
  }
}

// No place is held by two takers at once, across threads.
TEST(SlotStackTest, APlaceHasOneHolderAtATime) {
  SlotStack slots(sizeof(std::uint64_t), 3);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (std::uint64_t t = 1; t <= 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        auto* place = static_cast<std::uint64_t*>(slots.Take());
        *place = t;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (*place != t) clashes.fetch_add(1);
        slots.Give(place);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace privhelper::linux_platform
