#include "service/peer_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "fakes/child_process.h"
#include "fakes/fakes.h"
#include "platform/linux/runtime_linux.h"
#include "platform/linux/system_log_linux.h"

namespace privhelper {
namespace {

using testing::FakeLog;
using testing::FakeRuntime;

class RegistryTest : public ::testing::Test {
 protected:
  FakeLog log_;
  FakeRuntime runtime_;
  PeerRegistry registry_{"org.test.helper", log_, runtime_};
};

TEST_F(RegistryTest, SetSemantics) {
  registry_.AddPeer(7);
  registry_.AddPeer(7);
  registry_.AddPeer(3);
  EXPECT_EQ(registry_.PeerCount(), 2u);
  registry_.RemovePeer(99);
  EXPECT_EQ(registry_.PeerCount(), 2u);
  registry_.RemovePeer(7);
  registry_.RemovePeer(7);
  EXPECT_EQ(registry_.PeerCount(), 1u);
}

TEST_F(RegistryTest, LastQuitLogsAndExitsZero) {
  registry_.AddPeer(1);
  EXPECT_FALSE(registry_.HandleQuit(1));
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{0});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"org.test.helper will exit."});
}

TEST_F(RegistryTest, QuitWithOthersRegisteredGoesOn) {
  registry_.AddPeer(1);
  registry_.AddPeer(2);
  EXPECT_TRUE(registry_.HandleQuit(1));
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(runtime_.exit_statuses().empty());
  // The quitting peer comes back with its next event; the other's quit then leaves one.
  registry_.AddPeer(1);
  EXPECT_TRUE(registry_.HandleQuit(2));
  EXPECT_EQ(registry_.PeerCount(), 1u);
  // A second quit from the same peer finds it registered again by its event.
  registry_.AddPeer(2);
  EXPECT_TRUE(registry_.HandleQuit(2));
  EXPECT_FALSE(registry_.HandleQuit(1));
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{0});
}

TEST_F(RegistryTest, QuitFromUnregisteredPeerWithEmptyRegistryExits) {
  // A peer's quit is always preceded by its own registration in the dispatcher; the
  // registry alone still decides by the count.
  EXPECT_FALSE(registry_.HandleQuit(5));
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{0});
}

TEST_F(RegistryTest, SecondLastQuitWaitsInsteadOfExitingAgain) {
  registry_.AddPeer(1);
  EXPECT_FALSE(registry_.HandleQuit(1));
  EXPECT_FALSE(registry_.HandleQuit(1));
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{0});
  EXPECT_EQ(runtime_.pauses.load(), 1);
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(RegistryTest, TeardownLeavesARegistryLateHandlersCanUse) {
  registry_.AddPeer(1);
  registry_.Teardown();
  EXPECT_EQ(registry_.PeerCount(), 0u);
  registry_.AddPeer(2);
  EXPECT_EQ(registry_.PeerCount(), 0u);
  registry_.RemovePeer(2);
}

TEST_F(RegistryTest, ConcurrentAddAndQuitFromManyThreads) {
  // Each thread registers its own peer many times and quits now and then; one anchor
  // peer stays registered so the count never reaches zero.
  registry_.AddPeer(0);
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  std::atomic<int> quits_that_went_on{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        registry_.AddPeer(static_cast<std::uint64_t>(t));
        if (round % 7 == 0 && registry_.HandleQuit(static_cast<std::uint64_t>(t))) ++quits_that_went_on;
        (void)registry_.PeerCount();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(runtime_.exit_statuses().empty());
  EXPECT_EQ(quits_that_went_on.load(), kThreads * ((kRounds + 6) / 7));
  // Round 1999 is not a quit round, so every thread's peer is registered at the end.
  EXPECT_EQ(registry_.PeerCount(), static_cast<std::uint64_t>(kThreads + 1));
}

// The real exit path with the daemon's own registry, watched from outside the process.
PeerRegistry* g_child_registry = nullptr;

TEST(RegistryExitTest, LastQuitEndsTheProcessWithStatusZeroAndOneLine) {
  const auto outcome = testing::RunInChild([] {
    // Never destroyed, as in the daemon, where they live in main's frame: the second
    // quit may still call the runtime while exit runs the static destructors.
    static auto& log = *new linux_platform::SyslogLog(/*also_stderr=*/true);
    static auto& runtime = *new linux_platform::LinuxRuntime;
    // Registered first, so it runs after the registry's own teardown: it reports
    // what a handler still running at that point would find.
    std::atexit([] {
      g_child_registry->AddPeer(9);
      if (g_child_registry->PeerCount() == 0) log.syslog(LOG_NOTICE_PRIORITY, "closed at exit");
    });
    g_child_registry = &ProcessRegistry("org.test.helper", log, runtime);
    g_child_registry->AddPeer(1);
    g_child_registry->AddPeer(2);
    // A thread keeps using the lock through the exit. Detached, as the daemon's peer
    // threads are: still running when the process exits, it is simply ended.
    std::thread([] {
      for (;;) g_child_registry->RemovePeer(3), (void)g_child_registry->PeerCount();
    }).detach();
    // The first quit leaves a peer and goes on; the second is the last. Returning from
    // here means it did not end the process: the child then fails with 99.
    if (!g_child_registry->HandleQuit(1)) return;
    g_child_registry->HandleQuit(2);
  });
  ASSERT_TRUE(outcome.exited) << outcome.stderr_text;
  EXPECT_EQ(outcome.status, 0) << outcome.stderr_text;
  EXPECT_EQ(outcome.stderr_text, "org.test.helper will exit.\nclosed at exit\n");
}

}  // namespace
}  // namespace privhelper
