// The Linux message layer served in this process: who judges a peer, and what ends a
// connection.
#include "platform/linux/messaging_linux.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/child_process.h"
#include "fakes/fake_system_log.h"
#include "linux/messaging_harness.h"
#include "platform/linux/frame_io.h"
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

// An acceptor that judges peers as the service does, except that the first peer's
// check lasts until the test lets it go.
class GatedAcceptor {
 public:
  void Judge(PeerConnection& peer, PeerSession& session) {
    {
      std::unique_lock hold(lock_);
      const bool first = judged_++ == 0;
      changed_.notify_all();
      if (first) changed_.wait(hold, [&] { return first_may_go_; });
    }
    if (!session.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
    peer.xpc_connection_set_event_handler(&Answer);
    peer.xpc_connection_resume();
  }
  // True once `count` peers have come to be judged, within 10 s.
  bool WaitJudged(int count) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return judged_ == count; });
  }
  int judged() {
    std::lock_guard hold(lock_);
    return judged_;
  }
  void LetTheFirstGo() {
    {
      std::lock_guard hold(lock_);
      first_may_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int judged_ = 0;
  bool first_may_go_ = false;
};

class MessagingLinuxTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.up()); }
  void TearDown() override { daemon_.SetAcceptor({}); }
  InProcessDaemon& daemon_ = InProcessDaemon::Get();
};

TEST_F(MessagingLinuxTest, ASlowAdmissionStallsNoOtherClient) {
  GatedAcceptor gate;
  daemon_.SetAcceptor([&](PeerConnection& peer, PeerSession& session) { gate.Judge(peer, session); });
  auto slow = daemon_.Connect();
  ASSERT_NE(slow, nullptr);
  ASSERT_TRUE(gate.WaitJudged(1));
  auto quick = daemon_.Connect();
  ASSERT_NE(quick, nullptr);
  Dictionary reply;
  EXPECT_EQ(quick->Call({{"n", 2}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"ok", 2}}));
  gate.LetTheFirstGo();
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
  daemon_.SetAcceptor([](PeerConnection& peer, PeerSession&) {
    peer.xpc_connection_set_event_handler(&Answer);
    peer.xpc_connection_cancel();
  });
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  EXPECT_EQ(connection->Call({{"n", 1}}, 10s, reply), AwaitStatus::kClosed);
}

// A peer its ids refuse is closed on the accepting thread: the listener's handler never
// sees it and no thread is made for it.
TEST_F(MessagingLinuxTest, APeerItsIdsRefuseIsClosedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a child's ids";
  std::atomic<int> handled{0};
  daemon_.SetAcceptor([&](PeerConnection& peer, PeerSession& session) {
    ++handled;
    if (!session.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
    peer.xpc_connection_set_event_handler(&Answer);
    peer.xpc_connection_resume();
  });
  // The socket's private directory, opened for the other user to pass through.
  const std::string dir = daemon_.socket_path().substr(0, daemon_.socket_path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  constexpr int kConnections = 300;
  const testing::ChildOutcome outcome = testing::RunInChild([&] {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    for (int i = 0; i < kConnections; ++i) {
      auto connection = daemon_.Connect();
      Dictionary reply;
      if (!connection) ::_exit(3);
      if (connection->Call({{"n", 1}}, 10s, reply) != AwaitStatus::kClosed) ::_exit(4);
    }
    ::_exit(0);
  });
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(outcome.exited && outcome.status == 0) << outcome.status << outcome.stderr_text;
  EXPECT_EQ(handled.load(), 0);
  auto admitted = daemon_.Connect();
  ASSERT_NE(admitted, nullptr);
  Dictionary reply;
  EXPECT_EQ(admitted->Call({{"n", 5}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(handled.load(), 1);
}

// Two connections at most, one of them still being judged: a connection over either
// bound is closed unread, and the room comes back when a connection ends.
TEST(MessagingLinuxBoundsTest, ConnectionsOverABoundAreClosedUnread) {
  InProcessDaemon& daemon = InProcessDaemon::Bounded();
  ASSERT_TRUE(daemon.up());
  GatedAcceptor gate;
  daemon.SetAcceptor([&](PeerConnection& peer, PeerSession& session) { gate.Judge(peer, session); });
  Dictionary reply;
  auto first = daemon.Connect();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(gate.WaitJudged(1));
  // The first is still being judged: no room for a second being judged.
  auto second = daemon.Connect();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Call({{"n", 2}}, 10s, reply), AwaitStatus::kClosed);
  gate.LetTheFirstGo();
  ASSERT_EQ(first->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
  auto third = daemon.Connect();
  ASSERT_NE(third, nullptr);
  ASSERT_EQ(third->Call({{"n", 3}}, 10s, reply), AwaitStatus::kReply);
  // Two open: no room for a third.
  auto fourth = daemon.Connect();
  ASSERT_NE(fourth, nullptr);
  EXPECT_EQ(fourth->Call({{"n", 4}}, 10s, reply), AwaitStatus::kClosed);
  EXPECT_EQ(gate.judged(), 2);
  // One ends; its thread gives its room back when it finishes.
  third.reset();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < deadline) {
    auto next = daemon.Connect();
    served = next != nullptr && next->Call({{"n", 5}}, 10s, reply) == AwaitStatus::kReply;
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(first->Call({{"n", 6}}, 10s, reply), AwaitStatus::kReply);
  daemon.SetAcceptor({});
}

// ---- Replies gathered while more requests are in hand ------------------------------

// A raw connection to the harness, for requests written together in one send.
UniqueFd ConnectRaw(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  if (!fd || !MakeUnixAddress(path, address) ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// Frames for {"n": n} and, when `quick`, {"quick": ""}, ids 1, 2, ... in one buffer.
std::vector<std::uint8_t> Requests(const std::vector<std::pair<std::int64_t, bool>>& requests) {
  std::vector<std::uint8_t> bytes;
  std::uint64_t id = 0;
  for (const auto& [n, quick] : requests) {
    Dictionary body{{"n", n}};
    if (quick) body.Set("quick", "");
    wire::EncodedFrame encoded;
    EXPECT_TRUE(wire::EncodeFrame(wire::Frame{++id, 0, body}, encoded));
    bytes.insert(bytes.end(), encoded.bytes.begin(), encoded.bytes.end());
  }
  return bytes;
}

// The next reply within 10 s: its reply_to and its "ok"; {0, 0} when none came.
std::pair<std::uint64_t, std::int64_t> NextReply(int fd) {
  wire::Frame frame;
  if (wire::ReadFrame(fd, frame, std::chrono::steady_clock::now() + 10s, wire::kReplyDecodeFactor) !=
      wire::ReadStatus::kFrame) {
    return {0, 0};
  }
  return {frame.reply_to, frame.body.GetInt64("ok")};
}

int Queued(int fd) {
  int bytes = -1;
  EXPECT_EQ(::ioctl(fd, FIONREAD, &bytes), 0);
  return bytes;
}

// Serves {"quick"} requests as quick commands. Any other request is a command that can
// block: it waits until the test lets it go, and notes what had reached the client
// before the connection was told.
class HeldRepliesTest : public MessagingLinuxTest {
 protected:
  // Serves the harness's next peer; the client's end of it is what Connect returns.
  UniqueFd Connect() {
    daemon_.SetAcceptor([this](PeerConnection& peer, PeerSession& session) {
      if (!session.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
      peer.xpc_connection_set_event_handler([this, &session](PeerConnection&, const Event& event) {
        // The end-of-stream event may come after the test is gone: it touches nothing.
        const Request* request = std::get_if<Request>(&event);
        if (request == nullptr) return;
        const int client_fd = client_fd_.load();
        if (request->body.Find("quick") != nullptr) {
          session.BeginCommand(true);
        } else {
          const int before = Queued(client_fd);
          session.BeginCommand(false);
          std::unique_lock hold(lock_);
          queued_before_ = before;
          blocked_ = true;
          changed_.notify_all();
          changed_.wait_for(hold, 10s, [&] { return released_; });
        }
        Reply reply{request->id, {}};
        reply.body.Set("ok", request->body.GetInt64("n"));
        request->remote->xpc_connection_send_message(std::move(reply));
      });
      peer.xpc_connection_resume();
    });
    UniqueFd fd = ConnectRaw(daemon_.socket_path());
    client_fd_ = fd.get();
    return fd;
  }
  void Release() {
    std::lock_guard hold(lock_);
    released_ = true;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool blocked_ = false, released_ = false;
  int queued_before_ = -1;
  std::atomic<int> client_fd_{-1};
};

TEST_F(HeldRepliesTest, HeldRepliesLeaveBeforeACommandThatCanBlock) {
  UniqueFd fd = Connect();
  ASSERT_TRUE(fd);
  const auto bytes = Requests({{1, true}, {2, true}, {3, false}, {4, true}, {5, true}});
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // Both quick replies arrive while the third command still waits.
  EXPECT_EQ(NextReply(fd.get()), (std::pair<std::uint64_t, std::int64_t>{1, 1}));
  EXPECT_EQ(NextReply(fd.get()), (std::pair<std::uint64_t, std::int64_t>{2, 2}));
  {
    std::unique_lock hold(lock_);
    EXPECT_TRUE(changed_.wait_for(hold, 10s, [&] { return blocked_; }));
    EXPECT_EQ(queued_before_, 0) << "the quick replies were held while more requests were here";
  }
  Release();
  for (std::uint64_t id = 3; id <= 5; ++id) {
    EXPECT_EQ(NextReply(fd.get()), (std::pair<std::uint64_t, std::int64_t>{id, static_cast<std::int64_t>(id)}));
  }
}

TEST_F(HeldRepliesTest, NothingIsHeldWhileTheNextRequestIsIncomplete) {
  UniqueFd fd = Connect();
  ASSERT_TRUE(fd);
  const auto bytes = Requests({{1, true}, {2, true}});
  const std::size_t first = Requests({{1, true}}).size();
  // The first request and three bytes of the second.
  ASSERT_EQ(::send(fd.get(), bytes.data(), first + 3, MSG_NOSIGNAL), static_cast<ssize_t>(first + 3));
  EXPECT_EQ(NextReply(fd.get()), (std::pair<std::uint64_t, std::int64_t>{1, 1}));
  ASSERT_EQ(::send(fd.get(), bytes.data() + first + 3, bytes.size() - first - 3, MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size() - first - 3));
  EXPECT_EQ(NextReply(fd.get()), (std::pair<std::uint64_t, std::int64_t>{2, 2}));
}

// Many pipelined quick requests, in sends of every size: one reply each, in order.
TEST_F(HeldRepliesTest, EveryPipelinedRequestIsAnsweredInOrder) {
  UniqueFd fd = Connect();
  ASSERT_TRUE(fd);
  std::vector<std::pair<std::int64_t, bool>> requests;
  for (std::int64_t n = 1; n <= 3000; ++n) requests.push_back({n * 7, true});
  const auto bytes = Requests(requests);
  std::thread writer([&] {
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 % 9973 + 1) {
      const std::size_t length = std::min(step, bytes.size() - at);
      if (::send(fd.get(), bytes.data() + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return;
    }
  });
  [&] {
    for (std::int64_t n = 1; n <= 3000; ++n) {
      const auto reply = NextReply(fd.get());
      ASSERT_EQ(reply, (std::pair<std::uint64_t, std::int64_t>{static_cast<std::uint64_t>(n), n * 7}));
    }
  }();
  ::shutdown(fd.get(), SHUT_RDWR);  // a writer left blocked by a failure ends too
  writer.join();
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
    LinuxMessagingService service(dir, c.requirement, log, {4, 4});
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
