/*
 * Registers the full set of commands on fakes and looks each one up by key. quit is listed in
 * kCommandOrder but gets no handler, and AddAllCommands still reports success; another listed
 * command without a handler fails the test under its own key. Registering twice into the same
 * CommandHandlers returns false.
 */
#include "service/all_commands.h"

#include <gtest/gtest.h>

#include <string_view>

#include "fakes/fake_clock.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_process_records.h"
#include "fakes/fake_spawning.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

// platform is built from the fakes, and members are initialised in declaration order, so it has to
// stay below them.
struct Wiring {
  testing::FakeLog log;
  testing::FakeProcessControl process;
  testing::FakeProcessRecords records;
  testing::FakeSpawning spawning;
  testing::FakeHostProcessors host;
  testing::FakeSysctl sysctl;
  testing::FakeClock clock;
  CommandPlatform platform{log, process, records, spawning, host, sysctl, clock};
  CommandSettings settings{"org.test.legacy"};
};

TEST(AllCommandsTest, EveryCommandButQuitHasItsHandler) {
  Wiring wiring;
  CommandHandlers handlers;
  ASSERT_TRUE(AddAllCommands(handlers, wiring.platform, wiring.settings));
  for (std::string_view key : kCommandOrder) {
    SCOPED_TRACE(std::string(key));
    if (key == "quit") {
      EXPECT_EQ(handlers.Find(key), nullptr);
    } else {
      EXPECT_NE(handlers.Find(key), nullptr);
    }
  }
}

TEST(AllCommandsTest, ARefusedRegistrationIsReported) {
  Wiring wiring;
  CommandHandlers handlers;
  ASSERT_TRUE(AddAllCommands(handlers, wiring.platform, wiring.settings));
  // A second handler for a key is refused, and the wiring says so.
  EXPECT_FALSE(AddAllCommands(handlers, wiring.platform, wiring.settings));
}

}  // namespace
}  // namespace privhelper
