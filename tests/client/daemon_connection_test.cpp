#include "client/daemon_connection.h"

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transport/frame_io.h"
#include "platform/linux/sys.h"

namespace privhelper::client {
namespace {

using namespace std::chrono_literals;

// A client on one end of a socket pair; the test plays the daemon on the other.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client = DaemonConnection::Adopt(fds[0]);
    daemon.reset(fds[1]);
  }
  void Reply(std::uint64_t reply_to, Dictionary body) {
    wire::Frame frame;
    frame.reply_to = reply_to;
    frame.body = std::move(body);
    ASSERT_TRUE(wire::WriteFrame(daemon.get(), frame));
  }
  std::unique_ptr<DaemonConnection> client;
  UniqueFd daemon;
};

// Ends the daemon side if the code under test is still waiting after a long while,
// so a wait that ignores its timeout fails the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(int fd) : thread_([this, fd] {
    std::unique_lock hold(lock_);
    if (!done_.wait_for(hold, 20s, [this] { return finished_; })) ::shutdown(fd, SHUT_RDWR);
  }) {}
  ~Watchdog() {
    {
      std::lock_guard hold(lock_);
      finished_ = true;
    }
    done_.notify_all();
    thread_.join();
  }

 private:
  std::mutex lock_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

TEST(ClientTest, TimeoutCoversTheWholeReply) {
  const struct {
    const char* name;
    std::size_t sent;  // bytes of the reply frame that arrive
  } cases[] = {{"nothing", 0}, {"half the header", 2}, {"the header", 4}, {"all but one byte", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    const auto id = pair.client->Send({{"kill", ""}});
    ASSERT_TRUE(id);
    wire::Frame reply;
    reply.reply_to = *id;
    reply.body = {{"kill", -1}};
    wire::EncodedFrame encoded;
    ASSERT_TRUE(wire::EncodeFrame(reply, encoded));
    const std::size_t sent = c.sent != 0 || c.name[0] != 'a' ? c.sent : encoded.bytes.size() - 1;
    ASSERT_TRUE(privhelper::WriteAll(pair.daemon.get(), encoded.bytes.data(), sent));
    Dictionary out;
    AwaitStatus status;
    {
      Watchdog watchdog(pair.daemon.get());
      status = pair.client->AwaitReply(*id, 200ms, out);
    }
    EXPECT_EQ(status, AwaitStatus::kTimeout);
  }
}

TEST(ClientTest, RepliesNobodyAwaitsDoNotPileUp) {
  Pair pair;
  constexpr std::uint64_t kRequests = 3 * DaemonConnection::kMaxKeptReplies;
  // The daemon reads every request before it answers, so neither side's socket
  // buffer fills while the other is not reading.
  std::thread daemon([&] {
    std::vector<std::uint64_t> requests;
    wire::Frame frame;
    while (requests.size() < kRequests &&
           wire::ReadFrame(pair.daemon.get(), frame) == wire::ReadStatus::kFrame) {
      requests.push_back(frame.id);
    }
    // Replies to requests never sent are dropped as they come.
    for (std::uint64_t i = 0; i < 100; ++i) pair.Reply(1'000'000 + i, {{"stray", 1}});
    for (std::uint64_t id : requests) pair.Reply(id, {{"n", static_cast<std::int64_t>(id)}});
  });
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < kRequests; ++i) {
    const auto id = pair.client->Send({{"kill", ""}});
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  Dictionary out;
  ASSERT_EQ(pair.client->AwaitReply(ids.back(), 10s, out), AwaitStatus::kReply);
  daemon.join();
  EXPECT_EQ(out, (Dictionary{{"n", static_cast<std::int64_t>(ids.back())}}));
  // At most the limit was kept, and the awaited one has been handed out.
  EXPECT_EQ(pair.client->kept_replies(), DaemonConnection::kMaxKeptReplies - 1);
  // The newest are kept, the oldest were dropped.
  const std::uint64_t newest_kept = ids[ids.size() - 2];
  ASSERT_EQ(pair.client->AwaitReply(newest_kept, 1s, out), AwaitStatus::kReply);
  EXPECT_EQ(out, (Dictionary{{"n", static_cast<std::int64_t>(newest_kept)}}));
  EXPECT_EQ(pair.client->AwaitReply(ids.front(), 1s, out), AwaitStatus::kTimeout);

  // An await that gave up leaves the request awaited: its late reply is kept (within
  // the same bound) and handed out by a later await.
  const auto late = pair.client->Send({{"kill", ""}});
  ASSERT_TRUE(late);
  EXPECT_EQ(pair.client->AwaitReply(*late, 10ms, out), AwaitStatus::kTimeout);
  pair.Reply(*late, {{"late", 1}});
  const auto next = pair.client->Send({{"kill", ""}});
  ASSERT_TRUE(next);
  pair.Reply(*next, {{"next", 1}});
  ASSERT_EQ(pair.client->AwaitReply(*next, 10s, out), AwaitStatus::kReply);
  EXPECT_LE(pair.client->kept_replies(), DaemonConnection::kMaxKeptReplies);
  ASSERT_EQ(pair.client->AwaitReply(*late, 1s, out), AwaitStatus::kReply);
  EXPECT_EQ(out, (Dictionary{{"late", 1}}));
}

}  // namespace
}  // namespace privhelper::client
