// The Linux message layer served in this process: who judges a peer, and what ends a
// connection.
#include "platform/linux/messaging_linux.h"

#include <dirent.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/polling.h"
#include "fakes/fake_system_log.h"
#include "linux/messaging_harness.h"
#include "transport/frame_io.h"
#include "platform/linux/serving_pace.h"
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
  } else if (const std::int64_t big = request->body.GetInt64("big"); big > 0) {
    reply.body.Set("big", std::string(static_cast<std::size_t>(big), 'b'));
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

// What each thread of this process but the calling one has run, by id: its time on a
// CPU, and how many times it was put on one (a thread woken for every peer is put on
// one at least once for each).
struct ThreadRuns {
  long long on_cpu_ns = 0;
  long long runs = 0;
};

std::map<long, ThreadRuns> RunsOfOtherThreads() {
  std::map<long, ThreadRuns> out;
  const long self = ::syscall(SYS_gettid);
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return out;
  while (const dirent* entry = ::readdir(tasks)) {
    const long tid = std::atol(entry->d_name);
    if (tid <= 0 || tid == self) continue;
    std::FILE* stat = std::fopen(("/proc/self/task/" + std::string(entry->d_name) + "/schedstat").c_str(), "r");
    if (stat == nullptr) continue;
    ThreadRuns runs;
    long long waited_ns = 0;
    if (std::fscanf(stat, "%lld %lld %lld", &runs.on_cpu_ns, &waited_ns, &runs.runs) == 3) out[tid] = runs;
    std::fclose(stat);
  }
  ::closedir(tasks);
  return out;
}

// Once no thread but the calling one has been put on a CPU for 50 ms (the threads a
// daemon makes as it starts are made and asleep); false after 10 s.
bool OtherThreadsSettled() {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::map<long, long long> last;
  while (std::chrono::steady_clock::now() < until) {
    std::map<long, long long> now;
    for (const auto& [tid, runs] : RunsOfOtherThreads()) now[tid] = runs.runs;
    if (now == last) return true;
    last = std::move(now);
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A peer its ids refuse is closed on the accepting thread: the listener's handler never
// sees it, no thread is made for it and no other thread wakes for it.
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
  // The connecting thread alone takes the other user's ids (the raw calls change one
  // thread's credentials, which is what the kernel records at connect): a forked child
  // of this threaded process could hang on a lock some thread held at the fork.
  int outcome = -1;
  ASSERT_TRUE(OtherThreadsSettled());
  const std::map<long, ThreadRuns> before = RunsOfOtherThreads();
  std::thread other_user([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      outcome = 2;
      return;
    }
    for (int i = 0; i < kConnections; ++i) {
      auto connection = daemon_.Connect();
      Dictionary reply;
      if (!connection) {
        outcome = 3;
        return;
      }
      if (connection->Call({{"n", 1}}, 10s, reply) != AwaitStatus::kClosed) {
        outcome = 4;
        return;
      }
    }
    outcome = 0;
  });
  other_user.join();
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(handled.load(), 0);
  // The accepting thread ran for each; no other thread (the ready one among them) was
  // made for them, woke for each or ran beside it.
  std::vector<ThreadRuns> ran;
  for (const auto& [tid, now] : RunsOfOtherThreads()) {
    const auto was = before.find(tid);
    EXPECT_NE(was, before.end()) << "a thread was made for refused peers";
    if (was == before.end()) continue;
    ran.push_back({now.on_cpu_ns - was->second.on_cpu_ns, now.runs - was->second.runs});
  }
  std::sort(ran.begin(), ran.end(), [](const ThreadRuns& a, const ThreadRuns& b) { return a.runs > b.runs; });
  ASSERT_GE(ran.size(), 2u);
  EXPECT_GE(ran[0].runs, kConnections / 2) << "the accepting thread";
  for (std::size_t i = 1; i < ran.size(); ++i) {
    EXPECT_LT(ran[i].runs, kConnections / 10) << "a thread other than the accepting one woke for refused peers";
    EXPECT_LT(ran[i].on_cpu_ns, ran[0].on_cpu_ns / 4)
        << "a thread other than the accepting one ran for refused peers: " << ran[i].on_cpu_ns / 1000
        << " us against " << ran[0].on_cpu_ns / 1000 << " us";
  }
  auto admitted = daemon_.Connect();
  ASSERT_NE(admitted, nullptr);
  Dictionary reply;
  EXPECT_EQ(admitted->Call({{"n", 5}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(handled.load(), 1);
}

// Two connections at most, one of them still being judged: a connection over either
// bound is closed unread, and the room comes back when a connection ends.
TEST(MessagingLinuxBoundsTest, ConnectionsOverABoundAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change a thread's ids";
  InProcessDaemon& daemon = InProcessDaemon::Bounded();
  ASSERT_TRUE(daemon.up());
  GatedAcceptor gate;
  daemon.SetAcceptor([&](PeerConnection& peer, PeerSession& session) { gate.Judge(peer, session); });
  const std::string dir = daemon.socket_path().substr(0, daemon.socket_path().rfind('/'));
  ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
  // The connecting thread alone takes the other user's ids, as the kernel records them.
  std::thread other_user([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ADD_FAILURE() << "cannot take the other user's ids";
      return;
    }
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
  });
  other_user.join();
  ::chmod(dir.c_str(), 0700);
  daemon.SetAcceptor({});
}

// ---- Fair shares: per-user bounds, root's room, deadlines, the reply budget -----------

UniqueFd ConnectRaw(const std::string& path);

// A process of `uid` (in group 65534) that holds `count` connections to `daemon` open
// until it is let go, and reports how many of them were served.
class ConnectionHolder {
 public:
  ConnectionHolder(InProcessDaemon& daemon, uid_t uid, int count) {
    int report[2], release[2];
    if (::pipe(report) != 0 || ::pipe(release) != 0) return;
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(release[1]);
      const gid_t group = 65534;
      if (::setgroups(1, &group) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(2);
      }
      std::vector<std::unique_ptr<client::DaemonConnection>> held;
      char served = 0;
      for (int i = 0; i < count; ++i) {
        auto connection = daemon.Connect();
        Dictionary reply;
        if (connection && connection->Call({{"n", i}}, 10s, reply) == AwaitStatus::kReply) ++served;
        held.push_back(std::move(connection));
      }
      (void)::write(report[1], &served, 1);
      char byte;
      (void)::read(release[0], &byte, 1);  // until the test lets go
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(release[0]);
    release_ = release[1];
    char served = -1;
    if (::read(report[0], &served, 1) == 1) served_ = served;
    ::close(report[0]);
  }
  ~ConnectionHolder() {
    if (release_ >= 0) ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int served() const { return served_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  int served_ = -1;
};

// Serves `daemon` with Answer, its socket reachable by other users while a test runs.
class OtherUsersTest : public ::testing::Test {
 protected:
  explicit OtherUsersTest(InProcessDaemon& daemon) : daemon_(daemon) {}
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take other users' ids";
    ASSERT_TRUE(daemon_.up());
    daemon_.ServeWith(&Answer);
    dir_ = daemon_.socket_path().substr(0, daemon_.socket_path().rfind('/'));
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  }
  void TearDown() override {
    daemon_.SetAcceptor({});
    if (!dir_.empty()) ::chmod(dir_.c_str(), 0700);
  }
  InProcessDaemon& daemon_;
  std::string dir_;
};

class MessagingLinuxSharesTest : public OtherUsersTest {
 protected:
  MessagingLinuxSharesTest() : OtherUsersTest(InProcessDaemon::Shares()) {}
};

// One user gets two connections however many it opens; two users fill what is not kept
// for root, and then a third user is closed while root is still served.
TEST_F(MessagingLinuxSharesTest, NoUserTakesAnothersShareOrRootsRoom) {
  ConnectionHolder greedy(daemon_, 65534, 5);
  EXPECT_EQ(greedy.served(), 2) << "a user's share is two connections";
  ConnectionHolder second(daemon_, 65533, 2);
  EXPECT_EQ(second.served(), 2) << "another user still has its share";
  ConnectionHolder third(daemon_, 65532, 1);
  EXPECT_EQ(third.served(), 0) << "four open: the last two are root's";
  ConnectionHolder root(daemon_, 0, 2);
  EXPECT_EQ(root.served(), 2) << "root is served in its room";
}

class MessagingLinuxDeadlinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.up());
    daemon_.ServeWith(&Answer);
  }
  void TearDown() override { daemon_.SetAcceptor({}); }
  InProcessDaemon& daemon_ = InProcessDaemon::Deadlines();
};

// The daemon closed its end: the peer's side is hung up.
bool HungUp(int fd, std::chrono::milliseconds within) {
  return testing::PollUntil([&] {
    pollfd entry{fd, POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
  }, within);
}

// A peer that sends nothing for the idle deadline, and one that reads no replies for
// the send deadline, lose their connections; the daemon goes on serving others.
TEST_F(MessagingLinuxDeadlinesTest, IdleAndStalledPeersAreEnded) {
  UniqueFd idle = ConnectRaw(daemon_.socket_path());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(HungUp(idle.get(), 10s)) << "an idle peer keeps its connection";

  // Replies of 512 KiB, never read: the daemon's send stops making progress.
  UniqueFd stalled = ConnectRaw(daemon_.socket_path());
  ASSERT_TRUE(stalled);
  for (std::uint64_t id = 1; id <= 4; ++id) {
    wire::EncodedFrame encoded;
    ASSERT_TRUE(wire::EncodeFrame(wire::Frame{id, 0, Dictionary{{"big", 512 * 1024}}}, encoded));
    ASSERT_EQ(::send(stalled.get(), encoded.bytes.data(), encoded.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(encoded.bytes.size()));
  }
  EXPECT_TRUE(HungUp(stalled.get(), 10s)) << "a peer that reads nothing keeps its connection";

  auto other = daemon_.Connect();
  ASSERT_NE(other, nullptr);
  Dictionary reply;
  EXPECT_EQ(other->Call({{"n", 7}}, 10s, reply), AwaitStatus::kReply);
}

// A reply larger than the daemon's budget for bytes in flight ends its own connection,
// never the daemon; a reply within it goes out.
TEST_F(MessagingLinuxDeadlinesTest, AReplyPastTheBudgetEndsItsConnection) {
  auto connection = daemon_.Connect();
  ASSERT_NE(connection, nullptr);
  Dictionary reply;
  ASSERT_EQ(connection->Call({{"big", 512 * 1024}}, 10s, reply), AwaitStatus::kReply);
  EXPECT_EQ(connection->Call({{"big", 2 * 1024 * 1024}}, 10s, reply), AwaitStatus::kClosed);
  auto other = daemon_.Connect();
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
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
  if (wire::ReadFrame(fd, frame, std::chrono::steady_clock::now() + 10s, wire::kReplyLimits) !=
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

// ---- Connections the daemon ends: request shares, stalled replies, the audit entry -----

// The audit entries of the connections it serves, as a journal would get them.
class RecordedAudit final : public audit::Sink {
 public:
  void Write(const audit::Entry& entry) override {
    std::lock_guard hold(lock_);
    entries_.push_back(entry);
  }
  // An entry of a connection the daemon ended, of `uid`, for `reason`, within 10 s:
  // its PRIVHELPER_BYTES, or "" when none came.
  std::string WaitEnded(std::uint32_t uid, std::string_view reason) {
    std::string bytes;
    testing::PollUntil([&] {
      std::lock_guard hold(lock_);
      for (const audit::Entry& entry : entries_) {
        if (entry.message_id != audit::kEndedMessageId) continue;
        std::map<std::string, std::string> fields;
        for (const audit::Field& field : entry.fields) fields[field.name] = field.value;
        if (fields["PRIVHELPER_CLIENT_UID"] == std::to_string(uid) && fields["PRIVHELPER_END_REASON"] == reason) {
          bytes = fields["PRIVHELPER_BYTES"];
          return true;
        }
      }
      return false;
    }, 10s);
    return bytes;
  }

 private:
  std::mutex lock_;
  std::vector<audit::Entry> entries_;
};

bool SendAll(int fd, const std::vector<std::uint8_t>& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class MessagingLinuxEndsTest : public OtherUsersTest {
 protected:
  MessagingLinuxEndsTest() : OtherUsersTest(InProcessDaemon::Ends()) {
    daemon_.service().SetAuditTrail(&trail_);
  }

  // A raw connection made by a thread of `uid` in group 65534 (the ids are the thread's
  // own: raw calls, not the libc ones that change every thread).
  UniqueFd ConnectAs(uid_t uid) {
    UniqueFd fd;
    std::thread([&] {
      const gid_t group = 65534;
      if (::syscall(SYS_setgroups, 1, &group) != 0 ||
          (uid != 0 && (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
                        ::syscall(SYS_setresuid, uid, uid, uid) != 0))) {
        ADD_FAILURE() << "cannot take uid " << uid;
        return;
      }
      fd = ConnectRaw(daemon_.socket_path());
    }).join();
    return fd;
  }

  // A connection of `uid` that has sent `bytes`.
  UniqueFd SentAs(uid_t uid, const std::vector<std::uint8_t>& bytes) {
    UniqueFd fd = ConnectAs(uid);
    EXPECT_TRUE(fd && SendAll(fd.get(), bytes)) << "uid " << uid;
    return fd;
  }

  std::uint64_t RequestBytes(std::uint32_t uid) {
    return daemon_.service().accounting().InUse(uid, accounting::Resource::kRequestBytes);
  }

  static inline RecordedAudit sink_;
  static inline audit::Trail trail_{sink_, [](std::string_view) { return std::string_view("read"); }};
};

// The header of a request of the largest length and the first bytes of its body: the
// daemon holds what the request may cost to decode while the rest is awaited.
std::vector<std::uint8_t> LargestRequestBegun() {
  std::vector<std::uint8_t> bytes(wire::kHeaderLength + 1000, 0xc0);
  wire::StoreBigEndian32(wire::kRequestLimits.max_body, bytes.data());
  return bytes;
}

std::vector<std::uint8_t> Encoded(std::uint64_t id, Dictionary body) {
  wire::EncodedFrame encoded;
  EXPECT_TRUE(wire::EncodeFrame(wire::Frame{id, 0, std::move(body)}, encoded));
  return encoded.bytes;
}

// One user's requests together stop at its share and the users' together short of
// root's reserve, each past it ending its own connection with an audit entry; root's
// largest request is served all the while, and an ended request gives its share back.
TEST_F(MessagingLinuxEndsTest, RequestsStopAtTheUsersShareWhileRootIsServed) {
  const std::uint64_t largest = wire::DecodeCost(wire::kRequestLimits.max_body, wire::kRequestLimits);
  const std::uint64_t small = wire::DecodeCost(7, wire::kRequestLimits);

  UniqueFd first = SentAs(65534, LargestRequestBegun());
  ASSERT_TRUE(testing::PollUntil([&] { return RequestBytes(65534) == largest; }, 10s));

  // A second such request passes the user's share of 3 MiB; a small one fits beside.
  UniqueFd second = SentAs(65534, LargestRequestBegun());
  EXPECT_TRUE(HungUp(second.get(), 10s)) << "a user's two largest requests passed its share";
  UniqueFd third = SentAs(65534, Encoded(3, {{"n", 3}}));
  EXPECT_EQ(NextReply(third.get()), (std::pair<std::uint64_t, std::int64_t>{3, 3}));
  EXPECT_EQ(sink_.WaitEnded(65534, "request-share"), std::to_string(largest));
  // The small request's connection holds what covers it while it lasts.
  EXPECT_TRUE(testing::PollUntil([&] { return RequestBytes(65534) == largest + kStandingRequestBytes; }, 10s))
      << "only the first request is held: " << RequestBytes(65534);
  third.reset();
  EXPECT_TRUE(testing::PollUntil([&] { return RequestBytes(65534) == largest; }, 10s));

  // Another user has its share, up to the 4.5 MiB the users leave to root.
  UniqueFd other = SentAs(65533, LargestRequestBegun());
  ASSERT_TRUE(testing::PollUntil([&] { return RequestBytes(65533) == largest; }, 10s));
  UniqueFd over = SentAs(65533, Encoded(4, {{"n", 4}}));
  EXPECT_TRUE(HungUp(over.get(), 10s)) << "the users together passed what is left to root";
  EXPECT_EQ(sink_.WaitEnded(65533, "request-share"), std::to_string(small));

  // Root's largest request is decoded and served in its reserve.
  UniqueFd root = ConnectAs(0);
  ASSERT_TRUE(root);
  std::vector<std::uint8_t> whole = Encoded(5, {{"n", 5}, {"pad", std::string(1000000, 'p')}});
  ASSERT_LE(whole.size(), wire::kHeaderLength + wire::kRequestLimits.max_body);
  ASSERT_TRUE(SendAll(root.get(), whole));
  EXPECT_EQ(NextReply(root.get()), (std::pair<std::uint64_t, std::int64_t>{5, 5}));

  first.reset();
  EXPECT_TRUE(testing::PollUntil([&] { return RequestBytes(65534) == 0; }, 10s))
      << "a connection that ends keeps its request's share";
  UniqueFd again = SentAs(65534, Encoded(6, {{"n", 6}}));
  EXPECT_EQ(NextReply(again.get()), (std::pair<std::uint64_t, std::int64_t>{6, 6}));
}

// A peer that reads none of its replies, each held and then flushed, is ended one send
// deadline after its replies stop leaving, not two: what a flush could not send is not
// sent again. The audit names the reason; a reply over the reply budget has its own.
TEST_F(MessagingLinuxEndsTest, AStalledPeerIsEndedAfterOneDeadlineAndTheAuditSaysWhy) {
  const auto deadline = daemon_.service().limits().send_deadline;
  UniqueFd stalled = ConnectAs(0);
  ASSERT_TRUE(stalled);
  // 64 replies of 16 KiB, far more than the socket holds.
  std::vector<std::uint8_t> requests;
  for (std::uint64_t id = 1; id <= 64; ++id) {
    const auto frame = Encoded(id, {{"big", 16 * 1024}});
    requests.insert(requests.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(SendAll(stalled.get(), requests));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(HungUp(stalled.get(), 10s));
  const auto ended_after = std::chrono::steady_clock::now() - sent;
  EXPECT_GE(ended_after, deadline) << "ended before its deadline";
  // One deadline, its pace for the held bytes, and room for a busy machine; a second
  // send of the held bytes would take another whole deadline.
  EXPECT_LT(ended_after, deadline * 3 / 2) << "ended after "
                                            << std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()
                                            << " ms";
  EXPECT_NE(sink_.WaitEnded(0, "reply-not-read"), "");

  UniqueFd greedy = SentAs(65534, Encoded(1, {{"big", 2 * 1024 * 1024}}));
  EXPECT_TRUE(HungUp(greedy.get(), 10s));
  const std::string bytes = sink_.WaitEnded(65534, "reply-share");
  EXPECT_GT(std::strtoull(bytes.c_str(), nullptr, 10), 2u * 1024 * 1024) << bytes;
}

// What each connection's session saw, in order, with the thread it saw it on.
class SessionLog {
 public:
  void Add(std::string what) {
    std::lock_guard hold(lock_);
    entries_.push_back({std::move(what), std::this_thread::get_id()});
    changed_.notify_all();
  }
  struct Entry {
    std::string what;
    std::thread::id thread;
  };
  std::vector<Entry> WaitFor(std::size_t count) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, 10s, [&] { return entries_.size() >= count; });
    return entries_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

SessionLog g_sessions;

class LoggedSession final : public ConnectionSession {
 public:
  explicit LoggedSession(std::uint32_t uid) { g_sessions.Add("open " + std::to_string(uid)); }
  ~LoggedSession() override { g_sessions.Add("close"); }
  void BeginRequest() override { g_sessions.Add("begin"); }
  void EndRequest() override { g_sessions.Add("end"); }
};

// A connection's session is made on its own thread for the connection's uid before
// the peer is judged, brackets each request the handler is given, and ends on that
// thread when the connection does.
TEST(MessagingLinuxSessionTest, ASessionBracketsEachRequestOnTheConnectionsThread) {
  InProcessDaemon& daemon = InProcessDaemon::WithHooks(
      {.open_session = [](std::uint32_t uid) { return std::make_unique<LoggedSession>(uid); }});
  ASSERT_TRUE(daemon.up());
  daemon.SetAcceptor([](PeerConnection& peer, PeerSession& session) {
    g_sessions.Add("judged");
    if (!session.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
    peer.xpc_connection_set_event_handler([](PeerConnection& connection, const Event& event) {
      if (std::holds_alternative<Request>(event)) g_sessions.Add("handled");
      Answer(connection, event);
    });
    peer.xpc_connection_resume();
  });
  {
    auto connection = daemon.Connect();
    ASSERT_NE(connection, nullptr);
    Dictionary reply;
    ASSERT_EQ(connection->Call({{"n", 1}}, 10s, reply), AwaitStatus::kReply);
    ASSERT_EQ(connection->Call({{"n", 2}}, 10s, reply), AwaitStatus::kReply);
  }
  const std::vector<std::string> expected = {"open " + std::to_string(::geteuid()), "judged", "begin", "handled",
                                             "end", "begin", "handled", "end", "close"};
  const auto entries = g_sessions.WaitFor(expected.size());
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].what, expected[i]);
    EXPECT_EQ(entries[i].thread, entries[0].thread) << "the connection's own thread";
  }
  EXPECT_NE(entries[0].thread, std::this_thread::get_id());
  daemon.SetAcceptor({});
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
    // Each refusal is logged too, once per uid in its interval: one line for the two.
    std::vector<std::string> lines = log.lines();
    const auto refusals = std::erase_if(lines, [](const std::string& line) {
      return line.rfind("Refused client: pid " + std::to_string(::getpid()) + ", uid " +
                            std::to_string(::geteuid()) + ", executable ",
                        0) == 0;
    });
    EXPECT_EQ(refusals, c.admitted ? 0u : 1u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(lines, c.lines) << "logged once, at start";
  }
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace privhelper::linux_platform

namespace privhelper::linux_platform {
namespace {

// Reports the serving thread's class and nice value; a request with "blocking" is
// served as a command that may block. The first request sets the thread's nice value
// to -5, as the daemon's threads have it.
void AnswerWithTheThreadsClass(PeerSession& session, PeerConnection&, const Event& event) {
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr || request->id == 0) return;
  if (request->body.Find("first") != nullptr) (void)::setpriority(PRIO_PROCESS, 0, -5);
  if (request->body.Find("blocking") != nullptr) session.BeginCommand(false);
  Reply reply{request->id, {}};
  reply.body.Set("policy", std::int64_t{::sched_getscheduler(0)});
  errno = 0;
  reply.body.Set("nice", std::int64_t{::getpriority(PRIO_PROCESS, 0)});
  request->remote->xpc_connection_send_message(std::move(reply));
}

// A connection whose requests come back to back is served under SCHED_BATCH at its
// nice value; a pause, or a command that may block, gives the thread SCHED_OTHER back.
TEST(MessagingLinuxPaceTest, BackToBackRequestsAreServedAsABatchUntilAPauseOrABlockingCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lower a thread's nice value";
  InProcessDaemon& daemon = InProcessDaemon::Get();
  ASSERT_TRUE(daemon.up());
  daemon.SetAcceptor([](PeerConnection& peer, PeerSession& session) {
    if (!session.SatisfiesCodeRequirement()) return peer.xpc_connection_cancel();
    peer.xpc_connection_set_event_handler([&session](PeerConnection& connection, const Event& event) {
      AnswerWithTheThreadsClass(session, connection, event);
    });
    peer.xpc_connection_resume();
  });
  auto connection = daemon.Connect();
  ASSERT_NE(connection, nullptr);
  // The class and nice value a request was served with.
  using Served = std::pair<std::int64_t, std::int64_t>;
  auto served = [&](const Dictionary& request) {
    Dictionary reply;
    if (connection->Call(request, 10s, reply) != AwaitStatus::kReply) return Served{-1, 0};
    return Served{reply.GetInt64("policy"), reply.GetInt64("nice")};
  };
  // Requests sent together, each already in hand when the one before is answered,
  // however slowly this machine runs the test; what the last was served with.
  const auto run = [&] {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < ServingPace::kQuickRun + 10; ++i) {
      const auto id = connection->Send({{"n", i}}, true);
      if (!id) return Served{-1, 0};
      ids.push_back(*id);
    }
    Dictionary reply;
    for (const std::uint64_t id : ids) {
      if (connection->AwaitReply(id, 10s, reply) != AwaitStatus::kReply) return Served{-1, 0};
    }
    return Served{reply.GetInt64("policy"), reply.GetInt64("nice")};
  };
  EXPECT_EQ(served({{"first", 1}}), Served(SCHED_OTHER, -5));
  EXPECT_EQ(run(), Served(SCHED_BATCH, -5)) << "the batch class keeps the nice value";
  std::this_thread::sleep_for(ServingPace::kPause + 20ms);
  EXPECT_EQ(served({{"n", 1}}).first, SCHED_OTHER) << "after a pause";
  EXPECT_EQ(run().first, SCHED_BATCH);
  EXPECT_EQ(served({{"blocking", 1}}), Served(SCHED_OTHER, -5))
      << "a command that may block, and what it starts, runs under SCHED_OTHER";
  daemon.SetAcceptor({});
}

}  // namespace
}  // namespace privhelper::linux_platform
