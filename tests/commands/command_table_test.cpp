#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fakes/fake_command_platform.h"
#include "fakes/fakes.h"
#include "service/request_dispatcher.h"

namespace privhelper {
namespace {

using testing::FakeCommandPlatform;
using testing::FakePeer;

TEST(CommandTableTest, EveryCommandButQuitHasItsHandler) {
  FakeCommandPlatform daemon;
  ASSERT_EQ(daemon.table.size(), 19u);
  for (const Command& command : daemon.table) {
    SCOPED_TRACE(std::string(command.key));
    EXPECT_EQ(static_cast<bool>(command.handler), command.key != "quit");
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
    peer.xpc_connection_set_event_handler([&dispatcher, &peer](PeerConnection& from, const Event& event) {
      dispatcher.HandleEvent(from, peer, event);
    });
    peer.Deliver(request);
    EXPECT_TRUE(daemon.spawn_calls.empty());
    EXPECT_TRUE(peer.replies.sent.empty());
  }
}

}  // namespace
}  // namespace privhelper
