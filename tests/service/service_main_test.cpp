#include "service/service_main.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/fakes.h"

namespace privhelper {
namespace {

using namespace testing;

class ServiceMainTest : public ::testing::Test {
 protected:
  int Run() {
    // argv takes pointers to writable char, hence an array and not a string literal.
    char program[] = "/usr/sbin/privhelperd";
    char* argv[] = {program, nullptr};
    return ServiceMain(1, argv, settings_, platform_, registry_, commands_);
  }

  FakeMessaging messaging_;
  FakeRuntime runtime_;
  FakeProcessControl process_;
  FakeLog log_;
  // Built from the four fakes above it, so these must be declared first.
  ServicePlatform platform_{messaging_, runtime_, process_, log_};
  ServiceSettings settings_{"org.test.helper"};
  PeerRegistry registry_{"org.test.helper", log_, runtime_};
  std::vector<Command> commands_;
};

TEST_F(ServiceMainTest, StartsInOrder) {
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(runtime_.child_handler, &ChildReaper);
  EXPECT_EQ(runtime_.handled_signal, SIGCHLD_SIGNUM);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"Starting: /usr/sbin/privhelperd",
                                                     "Configuring connection event handler for helper"}));
  EXPECT_EQ(process_.calls, (std::vector<ProcessCall>{{"setpriority", 0, 4242, -5}}));
  ASSERT_EQ(runtime_.policies.size(), 1u);
  EXPECT_EQ(runtime_.policies[0].computation, 5000000u);
  EXPECT_EQ(runtime_.policies[0].constraint, 10000000u);
  EXPECT_EQ(messaging_.names, std::vector<std::string>{"org.test.helper"});
  EXPECT_EQ(messaging_.dispatch_main_calls, 1);
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

TEST_F(ServiceMainTest, ListenerFailureExitsOne) {
  messaging_.listener_available = false;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"Starting: /usr/sbin/privhelperd", "Failed to create service."}));
  // Start-up stops at the failed listener: the main loop is not entered, and the status is both
  // recorded by the runtime and returned.
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{1});
  EXPECT_EQ(messaging_.dispatch_main_calls, 0);
}

TEST_F(ServiceMainTest, AdmitsOnlyPeersThatSatisfyTheRequirement) {
  FakePeer admitted(true), refused(false);
  messaging_.during_main = [&](FakeListener& listener) {
    EXPECT_EQ(listener.resumes, 1);
    listener.Deliver(ListenerEvent(ListenerError{}));
    listener.Deliver(refused.AsNewPeer());
    listener.Deliver(admitted.AsNewPeer());
    // Admitted peers are served: a quit with another peer registered goes on.
    registry_.AddPeer(12345);
    admitted.Deliver({{"quit", ""}});
    admitted.Deliver({{"pid", 1}});
    admitted.Deliver({{"pid", 2}});
  };
  Run();
  EXPECT_EQ(refused.admission_checks, 1);
  EXPECT_EQ(refused.cancels, 1);
  EXPECT_EQ(refused.resumes, 0);
  EXPECT_FALSE(refused.has_handler());
  EXPECT_EQ(admitted.cancels, 0);
  EXPECT_EQ(admitted.resumes, 1);
  // These are 12345 and admitted: the quit dropped admitted, its next message registered it again,
  // and the third added nothing.
  EXPECT_EQ(registry_.PeerCount(), 2u);
  const auto lines = log_.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Configuring message event handler for helper."), 1);
  EXPECT_EQ(lines.size(), 3u) << "a refused peer and a listener error log nothing";
}

TEST(TimeConstraintPolicyTest, ConvertsWithTheTimebase) {
  struct Case {
    Timebase timebase;
    std::uint32_t computation, constraint;
  };
  const Case cases[] = {
      {{1, 1}, 5000000u, 10000000u},
      {{2, 1}, 2500000u, 5000000u},
      {{125, 3}, 120000u, 240000u},   // 24 MHz tick
      {{3, 1}, 1666666u, 3333333u},   // truncates
  };
  for (const Case& c : cases) {
    const TimeConstraintPolicy policy = MakeTimeConstraintPolicy(c.timebase);
    EXPECT_EQ(policy.period, 0u);
    EXPECT_EQ(policy.computation, c.computation);
    EXPECT_EQ(policy.constraint, c.constraint);
    EXPECT_EQ(policy.preemptible, 0u);
  }
}

TEST(ChildReaperTest, CollectsUntilNoneHasEnded) {
  struct Case {
    std::vector<int> results;
    int calls;
  };
  const Case cases[] = {
      {{101, 102, 0, 103}, 3},  // stops at the first 0, leaving running children alone
      {{-1}, 1},                // no child at all
      {{0}, 1},                 // signal for a child another wait already collected
      {{7, -1}, 2},
  };
  for (const Case& c : cases) {
    FakeMessaging messaging;
    FakeRuntime runtime;
    FakeProcessControl process;
    FakeLog log;
    ServicePlatform platform{messaging, runtime, process, log};
    PeerRegistry registry("x", log, runtime);
    std::vector<Command> commands;
    char* argv[] = {nullptr};
    // Runs the start-up once to get the handler installed; argc 0 with a null argv[0] must be
    // survived as well. The waitpid results are set afterwards, so they serve the handler's calls.
    ServiceMain(0, argv, ServiceSettings{"x"}, platform, registry, commands);
    runtime.waitpid_results = c.results;
    ASSERT_NE(runtime.child_handler, nullptr);
    // waitpid reports the lack of children through errno, so the handler has to save and restore
    // it.
    errno = 1234;
    runtime.child_handler(17);
    EXPECT_EQ(errno, 1234) << "the interrupted code's errno is kept";
    EXPECT_EQ(runtime.waitpid_calls, c.calls);
    EXPECT_EQ(runtime.unexpected_waitpid_calls, 0) << "any child, never blocking";
    // Both lines come from the start-up above.
    EXPECT_EQ(log.lines().size(), 2u) << "the reaper logs nothing";
  }
}

}  // namespace
}  // namespace privhelper
