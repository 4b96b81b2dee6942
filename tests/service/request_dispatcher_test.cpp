#include "service/request_dispatcher.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "audit/audit_trail.h"
#include "fakes/fake_command_platform.h"
#include "fakes/fakes.h"
#include "service/reply_envelope.h"
#include "support/protocol.h"

namespace privhelper {
namespace {

using testing::FakeLog;
using testing::FakePeer;
using testing::FakeRuntime;

// The order in which command keys are tested, written out in tests/support on purpose:
// the daemon's table must match it row for row.
using testing::kDispatchOrder;

// The daemon's own table, each command answering with its own key, so a test can see
// which one served.
class DispatcherTest : public ::testing::Test {
 protected:
  std::vector<Command> Recorders() {
    std::vector<Command> commands;
    for (const Command& command : daemon_.table) {
      CommandHandler recorder;
      if (command.handler) {
        recorder = [this, key = command.key](const Request& request, Connection& remote) {
          served_.emplace_back(key);
          ReplyEnvelope(request, remote).SetString("served", key).Send();
        };
      }
      commands.push_back({command.key, std::move(recorder), command.duration, command.changes});
    }
    return commands;
  }

  void Bind(FakePeer& peer) {
    peer.xpc_connection_set_event_handler(
        [this, &peer, registered = false](PeerConnection& from, const Event& event) mutable {
          dispatcher_.HandleEvent(from, peer, event, registered);
        });
  }

  // Members are built in the order written: the registry needs log_ and runtime_, Recorders()
  // reads daemon_, and the dispatcher takes commands_. Moving one of the users up would make it
  // use a member before its construction.
  FakeLog log_;
  FakeRuntime runtime_;
  PeerRegistry registry_{"org.test.helper", log_, runtime_};
  std::vector<std::string> served_;
  testing::FakeCommandPlatform daemon_;
  std::vector<Command> commands_ = Recorders();
  RequestDispatcher dispatcher_{registry_, commands_};
};

struct OrderCase {
  const char* name;
  Dictionary request;
  const char* served;  // nullptr: nothing served
};

TEST_F(DispatcherTest, FirstKeyInTheFixedOrderIsServedAlone) {
  const std::vector<OrderCase> cases = {
      {"pidinfo alone", {{"pidinfo", ""}, {"pid", 1}}, "pidinfo"},
      {"empty string still selects", {{"pidinfo", ""}}, "pidinfo"},
      {"integer value selects nothing", {{"pidinfo", 1}}, nullptr},
      {"bool value selects nothing", {{"kill", true}, {"pid", 5}}, nullptr},
      {"no command key", {{"pid", 12}}, nullptr},
      {"powermetrics before pidinfo", {{"pidinfo", "x"}, {"powermetrics", "x"}}, "powermetrics"},
      {"pidinfo before arguments", {{"arguments", ""}, {"pidinfo", ""}}, "pidinfo"},
      {"arguments before taskallinfo", {{"taskallinfo", ""}, {"arguments", ""}}, "arguments"},
      {"taskinfo before arguments", {{"arguments", ""}, {"taskinfo", ""}}, "taskinfo"},
      {"setpriority before kill", {{"kill", ""}, {"setpriority", ""}}, "setpriority"},
      {"kill before isrunning", {{"isrunning", ""}, {"kill", ""}}, "kill"},
      {"integer key skipped, next string key served", {{"pidfiles", 3}, {"pidname", ""}}, "pidname"},
      {"deletehelper wins over everything", {{"isrunning", ""}, {"deletehelper", ""}, {"pidinfo", ""}},
       "deletehelper"},
      {"last of the table", {{"isrunning", "1"}}, "isrunning"},
      {"requestcpuinfo before throttle", {{"throttle", ""}, {"requestcpuinfo", ""}}, "requestcpuinfo"},
      {"applyboot before setcpucount", {{"setcpucount", ""}, {"applyboot", ""}}, "applyboot"},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    served_.clear();
    FakePeer peer;
    Bind(peer);
    peer.Deliver(c.request);
    if (c.served == nullptr) {
      EXPECT_TRUE(served_.empty());
      EXPECT_TRUE(peer.replies.sent.empty());
    } else {
      EXPECT_EQ(served_, std::vector<std::string>{c.served});
      ASSERT_EQ(peer.replies.sent.size(), 1u);
      EXPECT_EQ(peer.replies.sent[0].reply_to, 1u);
    }
    EXPECT_TRUE(peer.sent_on_peer.empty()) << "replies go on the request's connection";
    EXPECT_EQ(registry_.PeerCount(), 1u) << "every request registers its peer";
    // Empties the registry again, so that the next case's count of 1 can come from its own peer
    // alone.
    registry_.RemovePeer(PeerIdentity(peer));
  }
}

TEST_F(DispatcherTest, EveryCommandKeyIsReachableInItsOrder) {
  ASSERT_EQ(commands_.size(), kDispatchOrder.size());
  // Each key, with every later key present too, is the one served; "quit" (second)
  // from a peer among others lets the walk go on.
  FakePeer other;
  Bind(other);
  // An error event registers this peer without serving anything, so the quit below does not come
  // from the sole peer and cannot exit.
  other.DeliverError();
  for (std::size_t order = 0; order < kDispatchOrder.size(); ++order) {
    SCOPED_TRACE(std::string(kDispatchOrder[order]));
    Dictionary request;
    // The test and decrement run from the end down to order: for order 16 the keys are set as 17,
    // then 16. Inserting them backwards keeps the dictionary's own order from giving the right
    // answer by chance.
    for (std::size_t later = kDispatchOrder.size(); later-- > order;) {
      request.Set(kDispatchOrder[later], "");
    }
    served_.clear();
    FakePeer peer;
    Bind(peer);
    peer.Deliver(request);
    // At order 1 quit matches first but merely drops the peer, so the walk goes on to powermetrics
    // at index 2.
    const std::string_view expected = order == 1 ? kDispatchOrder[2] : kDispatchOrder[order];
    EXPECT_EQ(served_, std::vector<std::string>{std::string(expected)});
    registry_.RemovePeer(PeerIdentity(peer));
  }
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

TEST_F(DispatcherTest, ErrorEventRegistersAndSendsNothing) {
  FakePeer peer;
  Bind(peer);
  peer.DeliverError();
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(peer.replies.sent.empty());
  EXPECT_TRUE(served_.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DispatcherTest, ManyEventsLeaveOneEntry) {
  FakePeer peer;
  Bind(peer);
  for (int i = 0; i < 5; ++i) peer.Deliver({{"pid", i}});
  peer.DeliverError();
  EXPECT_EQ(registry_.PeerCount(), 1u);
}

TEST_F(DispatcherTest, DeletehelperWithQuitServesOnlyTheRemoval) {
  FakePeer peer;
  Bind(peer);
  // deletehelper stands before quit in the table, so the walk ends before quit is looked at: the
  // peer stays registered and nothing exits.
  peer.Deliver({{"quit", ""}, {"deletehelper", ""}});
  EXPECT_EQ(served_, std::vector<std::string>{"deletehelper"});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

TEST_F(DispatcherTest, QuitWhileAnotherPeerIsRegistered) {
  FakePeer other, peer;
  Bind(other);
  Bind(peer);
  other.DeliverError();

  peer.Deliver({{"quit", ""}});
  // Delivery made two entries and the quit removed one, which leaves other.
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(peer.replies.sent.empty());
  EXPECT_TRUE(log_.lines().empty());

  // The peer registers anew with this event, quit drops it again, and the same walk then serves
  // pidinfo.
  peer.Deliver({{"quit", ""}, {"pidinfo", ""}});
  EXPECT_EQ(served_, std::vector<std::string>{"pidinfo"});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

// Registered once per connection, and again once a quit let the process go on: a peer
// that speaks after its quit keeps the process alive for itself.
TEST_F(DispatcherTest, APeerThatSpeaksAfterItsQuitIsRegisteredAgain) {
  FakePeer other, peer;
  Bind(other);
  Bind(peer);
  other.DeliverError();
  peer.Deliver({{"pidinfo", ""}});
  peer.Deliver({{"pidinfo", ""}});
  EXPECT_EQ(registry_.PeerCount(), 2u);
  peer.Deliver({{"quit", ""}});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  peer.Deliver({{"pidinfo", ""}});
  EXPECT_EQ(registry_.PeerCount(), 2u);
  other.Deliver({{"quit", ""}});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(runtime_.exit_statuses().empty()) << "the peer that spoke again holds the process";
  peer.Deliver({{"quit", ""}});
  EXPECT_EQ(registry_.PeerCount(), 0u);
  EXPECT_FALSE(runtime_.exit_statuses().empty());
}

TEST_F(DispatcherTest, QuitFromOnlyPeerExitsWithoutServingTheRest) {
  FakePeer peer;
  Bind(peer);
  peer.Deliver({{"quit", ""}, {"pidinfo", ""}});
  // The test runs on after the recorded exit, so it can check that pidinfo in the same request was
  // not served.
  EXPECT_EQ(runtime_.exit_statuses(), std::vector<int>{0});
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"org.test.helper will exit."});
  EXPECT_TRUE(served_.empty());
  EXPECT_TRUE(peer.replies.sent.empty());
}

TEST_F(DispatcherTest, QuitWithIntegerValueIsNotAQuit) {
  FakePeer peer;
  Bind(peer);
  peer.Deliver({{"quit", 1}});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

TEST_F(DispatcherTest, RequestWithoutReplyWantedIsServedButSendsNothing) {
  FakePeer peer;
  Bind(peer);
  peer.Deliver({{"kill", ""}}, /*id=*/0);
  // Id 0 silences the reply, not the work: the handler still runs.
  EXPECT_EQ(served_, std::vector<std::string>{"kill"});
  EXPECT_TRUE(peer.replies.sent.empty());
}

TEST(CommandTableTest, CommandWithoutHandlerIsNotAnswered) {
  FakeLog log;
  FakeRuntime runtime;
  PeerRegistry registry("org.test.helper", log, runtime);
  std::vector<Command> commands;
  commands.push_back({"pidinfo", {}});
  commands.push_back({"kill", [](const Request& request, Connection& remote) {
                        ReplyEnvelope(request, remote).SetString("kill", "").Send();
                      }});
  RequestDispatcher dispatcher(registry, commands);
  FakePeer peer;
  peer.xpc_connection_set_event_handler(
      [&dispatcher, &peer, registered = false](PeerConnection& from, const Event& event) mutable {
        dispatcher.HandleEvent(from, peer, event, registered);
      });
  peer.Deliver({{"pidinfo", ""}, {"kill", ""}});
  EXPECT_TRUE(peer.replies.sent.empty()) << "the first key found ends the handling";
  EXPECT_EQ(registry.PeerCount(), 1u);
}

}  // namespace
}  // namespace privhelper

namespace privhelper {
namespace {

// A command outside the peer's grant runs nothing; its one reply says which, and a
// quit before it is still served.
TEST_F(DispatcherTest, DeniedCommandRunsNothingAndRepliesDenied) {
  struct Case {
    const char* name;
    Dictionary request;
    std::uint64_t id;
    const char* denied;  // the key in the reply; nullptr: no reply
    const char* served;  // nullptr: nothing served
  };
  const std::vector<Case> cases = {
      {"denied alone", {{"kill", ""}, {"pid", 1}}, 1, "kill", nullptr},
      {"granted beside a denied key served", {{"pidinfo", ""}, {"kill", ""}}, 1, nullptr, "pidinfo"},
      {"first served key denied ends the request", {{"applyboot", ""}, {"pidinfo", ""}}, 1, "applyboot", nullptr},
      {"no reply wanted: nothing sent", {{"kill", ""}}, 0, nullptr, nullptr},
      {"quit before a denied key", {{"quit", ""}, {"kill", ""}}, 1, "kill", nullptr},
  };
  FakePeer other;
  Bind(other);
  other.DeliverError();  // a second peer: quit does not end the process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    served_.clear();
    FakePeer peer;
    peer.denied = {"kill", "applyboot"};
    Bind(peer);
    peer.Deliver(c.request, c.id);
    EXPECT_EQ(served_, c.served ? std::vector<std::string>{c.served} : std::vector<std::string>{});
    if (c.denied != nullptr) {
      ASSERT_EQ(peer.replies.sent.size(), 1u);
      EXPECT_EQ(peer.replies.sent[0].reply_to, c.id);
      const std::string* key = peer.replies.sent[0].body.GetString("denied");
      ASSERT_NE(key, nullptr);
      EXPECT_EQ(*key, c.denied);
      EXPECT_EQ(peer.replies.sent[0].body.size(), 1u);
    } else if (c.served == nullptr) {
      EXPECT_TRUE(peer.replies.sent.empty());
    }
    registry_.RemovePeer(PeerIdentity(peer));
  }
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

struct AuditSinkRecorder final : audit::Sink {
  void Write(const audit::Entry& entry) override { texts.push_back(entry.text.substr(0, entry.text.find(';'))); }
  std::vector<std::string> texts;  // each entry's text before its client
};

// Commands that change the machine are written one by one with what their reply said,
// whether or not the sender wanted it; denials are written; everything else only
// counts in the connection's end entry.
TEST_F(DispatcherTest, AuditWritesChangesAndDenialsAndCountsTheRest) {
  struct Case {
    const char* name;
    Dictionary request;
    std::uint64_t id;
    std::vector<std::string> entries;
    std::size_t replies;
  };
  const std::vector<Case> cases = {
      {"kill with its reply", {{"kill", ""}, {"pid", 5}, {"signal", 9}}, 1,
       {"kill pid=5 signal=9: served=\"kill\""}, 1},
      {"kill wanting no reply: the outcome is still known", {{"kill", ""}, {"pid", 5}}, 0,
       {"kill pid=5: served=\"kill\""}, 0},
      {"a tool", {{"applyboot", ""}, {"script", "/x"}}, 1, {"applyboot script=\"/x\": served=\"applyboot\""}, 1},
      {"a read command is counted only", {{"pidinfo", ""}, {"pid", 1}}, 1, {}, 1},
      {"a denial", {{"setpriority", ""}, {"pid", 1}}, 1, {"denied setpriority"}, 1},
      {"quit, written before the registry may end the process", {{"quit", ""}}, 1, {"quit: no reply"}, 0},
  };
  FakePeer other;
  Bind(other);
  other.DeliverError();  // a second peer: quit does not end the process
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditSinkRecorder sink;
    audit::Trail trail(sink, [](std::string_view key) { return key == "pidinfo" ? "read" : "other"; });
    audit::ConnectionAudit connection(trail, {});
    FakePeer peer;
    peer.denied = {"setpriority"};
    peer.audit = &connection;
    Bind(peer);
    peer.Deliver(c.request, c.id);
    EXPECT_EQ(sink.texts, c.entries);
    EXPECT_EQ(peer.replies.sent.size(), c.replies);
    connection.End();
    ASSERT_EQ(sink.texts.size(), c.entries.size() + 1);
    const bool denied = c.request.Find("setpriority") != nullptr;
    const bool read = c.request.Find("pidinfo") != nullptr;
    EXPECT_EQ(sink.texts.back(), denied ? "connection ended: served 0, denied 1 (other 1)"
                                 : read ? "connection ended: served 1 (read 1), denied 0"
                                        : "connection ended: served 1 (other 1), denied 0");
  }
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

}  // namespace
}  // namespace privhelper
