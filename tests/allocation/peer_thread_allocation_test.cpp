// An allocation that fails on a peer's thread ends that connection, not the daemon.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>

#include "allocation/allocation_hooks.h"
#include "linux/messaging_harness.h"
#include "transport/frame_io.h"
#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;

void Answer(PeerConnection&, const Event& event) {
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr || request->id == 0) return;
  request->remote->xpc_connection_send_message(Reply{request->id, {{"ok", true}}});
}

TEST(PeerThreadAllocationTest, AFailedAllocationEndsOnlyItsConnection) {
  auto& daemon = testing::InProcessDaemon::Get();
  ASSERT_TRUE(daemon.up());
  daemon.ServeWith(&Answer);
  auto bystander = daemon.Connect();
  auto victim = daemon.Connect();
  ASSERT_TRUE(bystander && victim);
  Dictionary reply;
  ASSERT_EQ(bystander->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
  ASSERT_EQ(victim->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);

  // A frame whose body buffer on the daemon's side is larger than what may be
  // allocated; encoded before allocations start to fail.
  wire::Frame big;
  big.id = 99;
  big.body = {{"data", Data(300 * 1024, 7)}};
  wire::EncodedFrame encoded;
  ASSERT_TRUE(wire::EncodeFrame(big, encoded));
  {
    testing::FailLargeAllocations failing(200 * 1024);
    // The daemon may close before the whole frame is in: a failed send is expected then.
    const std::uint8_t* data = encoded.bytes.data();
    std::size_t left = encoded.bytes.size();
    while (left > 0) {
      const ssize_t n = ::send(victim->socket_fd(), data, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    // Ended, not answered: a clean end of stream, or a reset when the daemon closed with
    // some of those bytes still unread in its queue.
    wire::Frame frame;
    const wire::ReadStatus status =
        wire::ReadFrame(victim->socket_fd(), frame, std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE(status == wire::ReadStatus::kClosed || status == wire::ReadStatus::kBroken)
        << static_cast<int>(status);
    EXPECT_GE(failing.failures(), 1u);
  }
  EXPECT_EQ(bystander->Call({{"n", 2}}, 10s, reply), AwaitStatus::kReply);
  auto next = daemon.Connect();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Call({{"n", 3}}, 10s, reply), AwaitStatus::kReply);
}

}  // namespace
}  // namespace privhelper::linux_platform
