#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "commands/command_identity.h"

#include "fakes/child_process.h"
#include "fakes/fake_command_platform.h"
#include "fakes/fakes.h"
#include "policy/client_policy.h"
#include "service/request_dispatcher.h"
#include "support/protocol.h"

namespace privhelper {
namespace {

using testing::FakeCommandPlatform;
using testing::FakePeer;

// Row by row against the protocol's order (tests/support/protocol.h) and the sets
// privhelper-clients(5) documents: a row missing, moved or in another set fails here,
// and so does a key of command_identity.h that the table does not serve.
TEST(CommandTableTest, EachRowHasItsPlaceSetDurationAndHandler) {
  using commands::CommandSet;
  constexpr auto kRead = CommandSet::kRead;
  constexpr auto kControl = CommandSet::kControl;
  constexpr auto kTools = CommandSet::kTools;
  constexpr auto kStatus = CommandSet::kStatus;
  constexpr auto kQuick = Duration::kQuick;
  constexpr auto kBlocking = Duration::kBlocking;
  struct Row {
    std::string_view key;
    std::optional<CommandSet> set;
    Duration duration;
  };
  const Row rows[] = {
      {"deletehelper", kTools, kBlocking},   {"quit", std::nullopt, kBlocking},
      {"powermetrics", kTools, kBlocking},   {"pidfiles", kRead, kQuick},
      {"requestcpuinfo", kRead, kBlocking},  {"applyboot", kTools, kBlocking},
      {"throttle", kControl, kBlocking},     {"setcpucount", kControl, kBlocking},
      {"setpriority", kControl, kQuick},     {"pidinfo", kRead, kQuick},
      {"rusage", kRead, kQuick},             {"taskinfo", kRead, kQuick},
      {"arguments", kRead, kQuick},          {"taskallinfo", kRead, kQuick},
      {"taskalltable", kRead, kQuick},
      {"regioninfo", kRead, kQuick},         {"pidname", kRead, kQuick},
      {"kill", kControl, kQuick},            {"isrunning", kRead, kQuick},
      {"status", kStatus, kBlocking},
  };
  FakeCommandPlatform daemon;
  ASSERT_EQ(daemon.table.size(), testing::kDispatchOrder.size());
  ASSERT_EQ(daemon.table.size(), std::size(rows));
  ASSERT_EQ(daemon.table.size(), commands::kCommands.size());
  for (std::size_t order = 0; order < daemon.table.size(); ++order) {
    const Command& command = daemon.table[order];
    SCOPED_TRACE(std::string(command.key));
    EXPECT_EQ(command.key, testing::kDispatchOrder[order]);
    EXPECT_EQ(command.key, rows[order].key);
    const std::size_t identity = commands::IndexOfKey(command.key);
    ASSERT_LT(identity, commands::kCommands.size());
    EXPECT_EQ(commands::kCommands[identity].set, rows[order].set);
    EXPECT_EQ(command.duration, rows[order].duration);
    EXPECT_EQ(static_cast<bool>(command.handler), command.key != "quit");
  }
}

// The audit writes each command that changes the machine on its own: every command of
// the control and tools sets, and quit; none of the read set, nor status.
TEST(CommandTableTest, ChangingCommandsAreThoseOutsideTheReadSet) {
  const std::set<std::string_view> changing = {"kill",       "setpriority", "setcpucount",  "throttle",
                                               "powermetrics", "applyboot", "deletehelper", "quit"};
  FakeCommandPlatform daemon;
  for (const Command& command : daemon.table) {
    SCOPED_TRACE(std::string(command.key));
    EXPECT_EQ(command.changes, changing.count(command.key) == 1);
  }
}

// The dispatcher fuzzer's dictionary and its seed script are not C++: read here, each
// must name every command key (a key as its MessagePack string, a seed by the key).
TEST(CommandTableTest, FuzzerDictionaryAndSeedsNameEveryKey) {
  std::ifstream dict_file(std::string(PRIVHELPER_FUZZ_DIR) + "/dispatcher.dict");
  ASSERT_TRUE(dict_file) << "fuzz/dispatcher.dict";
  std::set<std::string> dict;
  for (std::string line; std::getline(dict_file, line);) dict.insert(line);
  int status = -1;
  const std::string listed = testing::CommandOutput(
      "python3 -c 'import sys; sys.path.insert(0, sys.argv[1]); import make_dispatcher_seeds as m; "
      "print(\"\\n\".join(m.SEEDS))' " PRIVHELPER_FUZZ_DIR,
      &status);
  ASSERT_EQ(status, 0) << listed;
  std::set<std::string> seeds;
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) seeds.insert(line);
  ASSERT_FALSE(seeds.empty());
  for (const auto& command : commands::kCommands) {
    SCOPED_TRACE(std::string(command.key));
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "\\x%02x", 0xa0 | static_cast<unsigned>(command.key.size()));
    EXPECT_EQ(dict.count("\"" + std::string(prefix) + std::string(command.key) + "\""), 1u)
        << "fuzz/dispatcher.dict lacks the key";
    EXPECT_EQ(seeds.count(std::string(command.key)), 1u) << "fuzz/make_dispatcher_seeds.py has no seed of it";
  }
}

// Through the dispatcher, a command key carried with a value other than a string is no
// command: the legacy removal touches nothing and answers nothing.
TEST(CommandTableTest, LegacyRemovalNeedsItsStringKey) {
  for (const Dictionary& request : {Dictionary{{"deletehelper", 1}},
                                    Dictionary{{"deletehelper", true}, {"pid", 3}}}) {
    FakeCommandPlatform daemon;
    daemon.files.existing = {"/L/org.test.legacy.plist"};
    testing::FakeRuntime runtime;
    PeerRegistry registry("org.test.helper", daemon.log, runtime);
    RequestDispatcher dispatcher(registry, daemon.table);
    FakePeer peer;
    peer.xpc_connection_set_event_handler(
        [&dispatcher, &peer, registered = false](PeerConnection& from, const Event& event) mutable {
          dispatcher.HandleEvent(from, peer, event, registered);
        });
    peer.Deliver(request);
    EXPECT_TRUE(daemon.spawn_calls.empty());
    EXPECT_TRUE(peer.replies.sent.empty());
  }
}

}  // namespace
}  // namespace privhelper
