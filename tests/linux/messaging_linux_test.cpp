// The Linux message layer served in this process: who judges a peer, and what ends a
// connection.
#include "platform/linux/messaging_linux.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fake_system_log.h"
#include "linux/messaging_harness.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;
using testing::InProcessDaemon;

// Answers {"ok": <the request's "n">}; a request with "nul" gets a reply that cannot
// be encoded.
void Answer(PeerConnection&, const Event& event) {
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr || request->id == 0) return;
  Reply reply{request->id, {}};
  if (request->body.Find("nul") != nullptr) {
    reply.body.Set("nul", std::string("a\0b", 3));
  } else {
    reply.body.Set("ok", request->body.GetInt64("n"));
  }
  request->remote->xpc_connection_send_message(std::move(reply));
}

class MessagingLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.up()); }
  void TearDown() override { daemon_.SetAcceptor({}); }
  InProcessDaemon& daemon_ = InProcessDaemon::Get();
};

TEST_F(MessagingLinuxTest, ASlowAdmissionStallsNoOtherClient) {
  std::mutex lock;
  std::condition_variable changed;
  int judged = 0;
  bool first_may_go = false;
  daemon_.SetAcceptor([&](PeerConnection& peer) {
    {
      std::unique_lock hold(lock);
      const bool first = judged++ == 0;
      changed.notify_all();
      // The first peer's check takes as long as the test wants.
      if (first) changed.wait(hold, [&] { return first_may_go; });
    }
    if (!peer.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
    peer.xpc_connection_set_event_handler(&Answer);
    peer.xpc_connection_resume();
  });
  auto slow = daemon_.Connect();
  ASSERT_NE(slow, nullptr);
  {
    std::unique_lock hold(lock);
    ASSERT_TRUE(changed.wait_for(hold, 10s, [&] { return judged == 1; }));
  }
  auto quick = daemon_.Connect();
  ASSERT_NE(quick, nullptr);
  Dictionary reply;
  EXPECT_EQ(quick->Call({{"n", 2}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"ok", 2}}));
  {
    std::lock_guard hold(lock);
    first_may_go = true;
  }
  changed.notify_all();
  EXPECT_EQ(slow->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"ok", 1}}));
}

TEST_F(MessagingLinuxTest, AReplyThatCannotBeSentEndsItsConnection) {
  daemon_.ServeWith(&Answer);
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
  // Without the end of the connection the client would wait out its timeout.
  EXPECT_EQ(connection->Call({{"nul", 1}}, 10s, reply), AwaitStatus::kClosed);
  auto other = daemon_.Connect();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Call({{"n", 3}}, 10s, reply), AwaitStatus::kReply);
}

TEST_F(MessagingLinuxTest, ARefusedPeerIsClosedUnread) {
  daemon_.SetAcceptor([](PeerConnection& peer) {
    peer.xpc_connection_set_event_handler(&Answer);
    peer.xpc_connection_cancel();
  });
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  EXPECT_EQ(connection->Call({{"n", 1}}, 10s, reply), AwaitStatus::kClosed);
}

TEST(MessagingLinuxStartTest, AnUnparsableRequirementIsLoggedOnceAndAdmitsNobody) {
  char name[] = "/tmp/privhelper-requirement-XXXXXX";
  ASSERT_NE(::mkdtemp(name), nullptr);
  const std::string dir = name;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  const std::string own = "uid " + std::to_string(::geteuid());
  const struct {
    std::string requirement;
    std::vector<std::string> lines;
    bool admitted;
  } cases[] = {
      {own, {}, true},
      {"uid " + std::to_string(::geteuid() + 1), {}, false},
      {own + " and", {"Client requirement does not parse: every client is refused."}, false},
      {"", {"Client requirement does not parse: every client is refused."}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.requirement + "]");
    testing::FakeLog log;
    LinuxMessagingService service(dir, c.requirement, log);
    {
      auto listener = service.xpc_connection_create_mach_service("start");
      ASSERT_NE(listener, nullptr);
      ::unlink((dir + "/start.sock").c_str());
    }
    EXPECT_EQ(service.Admit(a.get()), c.admitted);
    EXPECT_EQ(service.Admit(a.get()), c.admitted);
    EXPECT_EQ(log.lines(), c.lines) << "logged once, at start";
  }
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace privhelper::linux_platform
