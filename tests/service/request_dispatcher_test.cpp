#include "service/request_dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "service/reply_envelope.h"

namespace privhelper {
namespace {

using testing::FakeLog;
using testing::FakePeer;
using testing::FakeRuntime;

// Every command answers with its own key, so a test can see which one served.
class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() {
    for (std::string_view key : kCommandOrder) {
      if (key == "quit") continue;
      const bool added = handlers_.Add(key, [this, key](const Request& request, Connection& remote) {
        served_.emplace_back(key);
        ReplyEnvelope(request, remote).SetString("served", key).Send();
      });
      EXPECT_TRUE(added) << key;
    }
  }

  void Bind(FakePeer& peer) {
    peer.xpc_connection_set_event_handler(
        [this](PeerConnection& from, const Event& event) { dispatcher_.HandleEvent(from, event); });
  }

  FakeLog log_;
  FakeRuntime runtime_;
  PeerRegistry registry_{"org.test.helper", log_, runtime_};
  CommandHandlers handlers_;
  RequestDispatcher dispatcher_{registry_, handlers_};
  std::vector<std::string> served_;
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
    registry_.RemovePeer(peer.Identity());
  }
}

TEST_F(DispatcherTest, EveryCommandKeyIsReachableInItsOrder) {
  // Each key of the table, with every later key present too, is the one served.
  for (std::size_t order = 2; order < kCommandOrder.size(); ++order) {
    Dictionary request;
    for (std::size_t later = kCommandOrder.size(); later-- > order;) {
      request.Set(kCommandOrder[later], "");
    }
    served_.clear();
    FakePeer peer;
    Bind(peer);
    peer.Deliver(request);
    EXPECT_EQ(served_, std::vector<std::string>{std::string(kCommandOrder[order])});
  }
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
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(peer.replies.sent.empty());
  EXPECT_TRUE(log_.lines().empty());

  peer.Deliver({{"quit", ""}, {"pidinfo", ""}});
  EXPECT_EQ(served_, std::vector<std::string>{"pidinfo"});
  EXPECT_EQ(registry_.PeerCount(), 1u);
  EXPECT_TRUE(runtime_.exit_statuses().empty());
}

TEST_F(DispatcherTest, QuitFromOnlyPeerExitsWithoutServingTheRest) {
  FakePeer peer;
  Bind(peer);
  peer.Deliver({{"quit", ""}, {"pidinfo", ""}});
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
  EXPECT_EQ(served_, std::vector<std::string>{"kill"});
  EXPECT_TRUE(peer.replies.sent.empty());
}

TEST(CommandHandlersTest, AcceptsOnlyCommandKeysOtherThanQuit) {
  CommandHandlers handlers;
  auto noop = [](const Request&, Connection&) {};
  EXPECT_TRUE(handlers.Add("kill", noop));
  EXPECT_TRUE(handlers.Add("deletehelper", noop));
  EXPECT_FALSE(handlers.Add("quit", noop));
  EXPECT_FALSE(handlers.Add("reply_kill", noop));
  EXPECT_FALSE(handlers.Add("", noop));
  EXPECT_FALSE(handlers.Add("pidinfo", nullptr));
  EXPECT_FALSE(handlers.Add("kill", noop)) << "a second handler for a key";
  EXPECT_NE(handlers.Find("kill"), nullptr);
  EXPECT_EQ(handlers.Find("pidinfo"), nullptr);
}

TEST(CommandHandlersTest, UnbuiltCommandIsNotAnswered) {
  FakeLog log;
  FakeRuntime runtime;
  PeerRegistry registry("org.test.helper", log, runtime);
  CommandHandlers handlers;
  RequestDispatcher dispatcher(registry, handlers);
  FakePeer peer;
  peer.xpc_connection_set_event_handler(
      [&dispatcher](PeerConnection& from, const Event& event) { dispatcher.HandleEvent(from, event); });
  peer.Deliver({{"pidinfo", ""}, {"kill", ""}});
  EXPECT_TRUE(peer.replies.sent.empty()) << "the first key found ends the handling";
  EXPECT_EQ(registry.PeerCount(), 1u);
}

}  // namespace
}  // namespace privhelper
