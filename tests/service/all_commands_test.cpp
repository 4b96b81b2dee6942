#include "service/all_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "fakes/fake_process_records.h"
#include "fakes/fake_spawning.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

// Commands whose handlers have not landed yet; this list only ever shrinks.
constexpr std::array<std::string_view, 4> kNotYetBuilt = {"requestcpuinfo", "throttle", "setcpucount",
                                                         "isrunning"};

struct Wiring {
  testing::FakeLog log;
  testing::FakeProcessControl process;
  testing::FakeProcessRecords records;
  testing::FakeSpawning spawning;
  CommandPlatform platform{log, process, records, spawning};
  CommandSettings settings{"org.test.legacy"};
};

TEST(AllCommandsTest, EveryCommandButQuitHasItsHandler) {
  Wiring wiring;
  CommandHandlers handlers;
  ASSERT_TRUE(AddAllCommands(handlers, wiring.platform, wiring.settings));
  for (std::string_view key : kCommandOrder) {
    SCOPED_TRACE(std::string(key));
    const bool pending =
        std::find(kNotYetBuilt.begin(), kNotYetBuilt.end(), key) != kNotYetBuilt.end();
    if (key == "quit" || pending) {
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
