#include "transport/frame_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/sys.h"
#include "support/polling.h"

namespace privhelper::wire {
namespace {

using Bytes = std::vector<std::uint8_t>;


struct SocketPair {
  UniqueFd writer;
  UniqueFd reader;
};

SocketPair MakeSocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe MakePipe() {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::size_t CountOpenFds() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// One sendmsg of `bytes` with `fds` attached, bypassing WriteFrame.
void SendRaw(int socket_fd, const Bytes& bytes, const std::vector<int>& fds) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<char> control(CMSG_SPACE(fds.size() * sizeof(int)));
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
  }
  ASSERT_EQ(::sendmsg(socket_fd, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

Bytes Header(std::uint32_t length) {
  return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes WithHeader(const Bytes& body) {
  Bytes out = Header(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Proves `received` is the read end of `pipe`: a byte written at one end comes out
// of the other.
void ExpectConnected(const Pipe& pipe, const DescriptorRef& received, char marker) {
  ASSERT_NE(received, nullptr);
  ASSERT_EQ(::write(pipe.write.get(), &marker, 1), 1);
  char got = 0;
  ASSERT_EQ(::read(received->get(), &got, 1), 1);
  EXPECT_EQ(got, marker);
}

// Frame i of a sequence: id i + 1, its number, and the read ends of `count` new pipes,
// kept in `pipes`.
Frame FrameWithPipes(std::size_t i, std::size_t count, std::vector<Pipe>& pipes) {
  Array fds;
  for (std::size_t k = 0; k < count; ++k) {
    pipes.push_back(MakePipe());
    fds.push_back(Descriptor::Duplicate(pipes.back().read.get()));
  }
  return Frame{i + 1, 0, {{"seq", static_cast<std::int64_t>(i)}, {"fds", fds}}};
}

// `got` is frame i of FrameWithPipes, each of its descriptors connected to its own pipe.
void ExpectFrameWithPipes(const Frame& got, std::size_t i, const std::vector<Pipe>& pipes) {
  EXPECT_EQ(got.id, i + 1);
  EXPECT_EQ(got.body.GetInt64("seq"), static_cast<std::int64_t>(i));
  const Value* listed = got.body.Find("fds");
  ASSERT_NE(listed, nullptr);
  const Array* fds = listed->get_if<Array>();
  ASSERT_NE(fds, nullptr);
  ASSERT_EQ(fds->size(), pipes.size());
  for (std::size_t k = 0; k < pipes.size(); ++k) {
    const DescriptorRef* fd = (*fds)[k].get_if<DescriptorRef>();
    ASSERT_NE(fd, nullptr);
    ExpectConnected(pipes[k], *fd, static_cast<char>('a' + i * 4 + k));
  }
}

TEST(FrameIo, RoundTripWithDescriptor) {
  SocketPair sockets = MakeSocketPair();
  Pipe pipe = MakePipe();
  const Frame sent{42, 7, {{"name", "probe"}, {"pipe", Descriptor::Duplicate(pipe.read.get())}, {"n", 3}}};
  ASSERT_TRUE(WriteFrame(sockets.writer.get(), sent));

  Frame got;
  ASSERT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kFrame);
  EXPECT_EQ(got.id, 42u);
  EXPECT_EQ(got.reply_to, 7u);
  ASSERT_EQ(got.body.size(), 3u);
  EXPECT_EQ(got.body.items()[0].first, "name");
  EXPECT_EQ(got.body.items()[2].first, "n");
  EXPECT_EQ(*got.body.GetString("name"), "probe");
  EXPECT_EQ(got.body.GetInt64("n"), 3);
  const DescriptorRef* fd = got.body.Find("pipe")->get_if<DescriptorRef>();
  ASSERT_NE(fd, nullptr);
  ASSERT_NE(*fd, nullptr);
  EXPECT_NE((*fd)->get(), pipe.read.get());
  EXPECT_NE(::fcntl((*fd)->get(), F_GETFD) & FD_CLOEXEC, 0);
  ExpectConnected(pipe, *fd, 'p');
}

// A connection reuses one scratch for every frame: a smaller frame after a larger one
// must not see the larger one's bytes, and one large frame must not leave its buffer
// held by the connection.
TEST(FrameIo, ScratchReusedAcrossFramesOfEverySize) {
  SocketPair sockets = MakeSocketPair();
  const std::vector<std::size_t> sizes = {40, 300 * 1024, 3, 70 * 1024, 0, 17};
  std::vector<Frame> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Data payload(sizes[i]);
    for (std::size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<std::uint8_t>(k * 7 + i);
    sent.push_back(Frame{i + 1, 0, {{"payload", payload}, {"seq", static_cast<std::int64_t>(i)}}});
  }
  std::thread writer([&] {
    FrameScratch scratch;
    for (const Frame& frame : sent) {
      EXPECT_TRUE(WriteFrame(sockets.writer.get(), frame, scratch));
      EXPECT_LE(scratch.encoded.bytes.capacity(), FrameScratch::kKeptCapacity);
    }
  });
  FrameScratch scratch;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    Frame got;
    ASSERT_EQ(ReadFrame(sockets.reader.get(), got, scratch), ReadStatus::kFrame);
    EXPECT_EQ(got.id, sent[i].id);
    EXPECT_EQ(got.body, sent[i].body);
    EXPECT_LE(scratch.body.capacity(), FrameScratch::kKeptCapacity);
  }
  writer.join();
}

// A reader that takes whatever the socket holds would see the next frame's
// descriptors together with the current frame's tail.
TEST(FrameIo, BackToBackFramesKeepTheirDescriptors) {
  SocketPair sockets = MakeSocketPair();
  const std::vector<std::size_t> counts = {1, 0, 2, 0, 0, 3};
  std::vector<std::vector<Pipe>> pipes(counts.size());
  for (std::size_t i = 0; i < counts.size(); ++i) {
    ASSERT_TRUE(WriteFrame(sockets.writer.get(), FrameWithPipes(i, counts[i], pipes[i])));
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    Frame got;
    ASSERT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kFrame);
    ExpectFrameWithPipes(got, i, pipes[i]);
  }
}

// ---- Reading ahead ---------------------------------------------------------------

// Bytes waiting in the socket, not yet received.
int Queued(int socket_fd) {
  int bytes = -1;
  EXPECT_EQ(::ioctl(socket_fd, FIONREAD, &bytes), 0);
  return bytes;
}

// Pipelined frames, each with its descriptors, all queued before the reader looks:
// a receive takes several frames at once, and every descriptor still lands in its
// own frame (the kernel ends a receive with the send that carried descriptors).
TEST(FrameReader, PipelinedFramesKeepTheirDescriptors) {
  SocketPair sockets = MakeSocketPair();
  const std::vector<std::size_t> counts = {0, 1, 0, 0, 2, 0, 3, 3, 0};
  std::vector<std::vector<Pipe>> pipes(counts.size());
  const std::size_t before = CountOpenFds();
  for (std::size_t i = 0; i < counts.size(); ++i) {
    ASSERT_TRUE(WriteFrame(sockets.writer.get(), FrameWithPipes(i, counts[i], pipes[i])));
  }
  std::size_t pipe_ends = 0;
  for (std::size_t count : counts) pipe_ends += 2 * count;
  FrameReader reader;
  std::size_t without_receive = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "frame " << i);
    if (reader.HasCompleteFrame()) ++without_receive;
    Frame got;
    ASSERT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kFrame);
    ExpectFrameWithPipes(got, i, pipes[i]);
  }
  // Receives end after frames 1, 4, 6 and 7 (those with descriptors) and at the end.
  EXPECT_EQ(without_receive, counts.size() - 5);
  EXPECT_EQ(Queued(sockets.reader.get()), 0);
  EXPECT_EQ(CountOpenFds(), before + pipe_ends);
}

// A lone request is one receive; a pipelined burst is one receive for all of it.
TEST(FrameReader, OneReceiveForWhatIsQueued) {
  SocketPair sockets = MakeSocketPair();
  EncodedFrame all;
  for (std::uint64_t id = 1; id <= 100; ++id) {
    EncodedFrame one;
    ASSERT_TRUE(EncodeFrame(Frame{id, 0, {{"kill", ""}, {"pid", 0}}}, one));
    all.bytes.insert(all.bytes.end(), one.bytes.begin(), one.bytes.end());
  }
  ASSERT_LT(all.bytes.size(), FrameReader::kReadAhead);
  SendRaw(sockets.writer.get(), all.bytes, {});
  FrameReader reader;
  Frame got;
  ASSERT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kFrame);
  EXPECT_EQ(got.id, 1u);
  EXPECT_EQ(Queued(sockets.reader.get()), 0) << "the first receive took every frame";
  for (std::uint64_t id = 2; id <= 100; ++id) {
    ASSERT_TRUE(reader.HasCompleteFrame());
    ASSERT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kFrame);
    EXPECT_EQ(got.id, id);
  }
  EXPECT_FALSE(reader.HasCompleteFrame());
  sockets.writer.reset();
  EXPECT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kClosed);
}

// Frames cut anywhere across receives, a large one among them, with descriptors on
// the first piece of a frame: each piece is sent once the reader has taken the one
// before, so every cut is a receive boundary.
TEST(FrameReader, FramesSplitAcrossReceives) {
  SocketPair sockets = MakeSocketPair();
  Pipe pipe = MakePipe();
  const std::vector<Frame> frames = {
      Frame{1, 0, {{"n", 1}}},
      Frame{2, 0, {{"fd", Descriptor::Duplicate(pipe.read.get())}, {"d", Data(3 * FrameReader::kReadAhead + 7, 0x33)}}},
      Frame{3, 0, {{"n", 3}}},
      Frame{4, 0, {{"d", Data(200, 0x44)}}},
  };
  Bytes stream;
  std::vector<std::size_t> starts;
  for (const Frame& frame : frames) {
    EncodedFrame encoded;
    ASSERT_TRUE(EncodeFrame(frame, encoded));
    starts.push_back(stream.size());
    stream.insert(stream.end(), encoded.bytes.begin(), encoded.bytes.end());
  }
  // Cuts: inside frame 1's header, its body; frame 2 starts a piece (its descriptor
  // comes with it) that ends inside its header; then inside its body, several times;
  // frame 3 and the head of frame 4 together; the rest.
  const std::vector<std::size_t> cuts = {2, 5, starts[1], starts[1] + 3, starts[1] + 40,
                                         starts[1] + 20000, starts[2] - 1, starts[3] + 6,
                                         stream.size()};
  std::thread writer([&] {
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
      const std::vector<int> fds = from == starts[1] ? std::vector<int>{pipe.read.get()} : std::vector<int>{};
      SendRaw(sockets.writer.get(), Bytes(stream.begin() + from, stream.begin() + cut), fds);
      from = cut;
      // The reader takes this piece before the next is sent.
      (void)privhelper::testing::PollUntil([&] { return Queued(sockets.reader.get()) == 0; });
    }
  });
  [&] {
    FrameReader reader;
    for (const Frame& sent : frames) {
      SCOPED_TRACE(::testing::Message() << "frame " << sent.id);
      Frame got;
      ASSERT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kFrame);
      EXPECT_EQ(got.id, sent.id);
      if (sent.id == 2) {
        EXPECT_EQ(*got.body.Find("d"), *sent.body.Find("d"));
        const DescriptorRef* fd = got.body.Find("fd")->get_if<DescriptorRef>();
        ASSERT_NE(fd, nullptr);
        ExpectConnected(pipe, *fd, 'q');
      } else {
        EXPECT_EQ(got.body, sent.body);
      }
    }
  }();
  writer.join();
}

// Descriptors that came inside a frame, in a receive where no frame begins, break the
// stream, and every descriptor is closed; so does whatever follows a broken frame.
TEST(FrameReader, DescriptorsInsideAFrameBreakIt) {
  const Bytes first = WithHeader({0x93, 0x01, 0x00, 0x81, 0xa1, 'k', 0xa3, 'a', 'b', 'c'});
  const Bytes second = WithHeader({0x93, 0x02, 0x00, 0x81, 0xa1, 'f', 0xd6, 0x01, 0, 0, 0, 0});
  const std::size_t before = CountOpenFds();
  {
    SocketPair sockets = MakeSocketPair();
    // The first frame and half the second, then the rest with a descriptor.
    Bytes head = first;
    head.insert(head.end(), second.begin(), second.begin() + 6);
    SendRaw(sockets.writer.get(), head, {});
    FrameReader reader;
    Frame got;
    ASSERT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kFrame);
    EXPECT_EQ(*got.body.GetString("k"), "abc");
    EXPECT_EQ(Queued(sockets.reader.get()), 0);
    {
      Pipe pipe = MakePipe();
      SendRaw(sockets.writer.get(), Bytes(second.begin() + 6, second.end()), {pipe.read.get()});
    }
    EXPECT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kBroken);
    EXPECT_EQ(CountOpenFds(), before + 2) << "the descriptor was closed";
    SendRaw(sockets.writer.get(), first, {});
    EXPECT_EQ(reader.Next(sockets.reader.get(), got), ReadStatus::kBroken);
  }
  EXPECT_EQ(CountOpenFds(), before);
}

TEST(FrameIo, BodyLengthBounds) {
  const struct {
    const char* name;
    std::uint32_t length;
    const DecodeLimits& limits;
  } refused[] = {
      {"zero", 0, kRequestLimits},
      {"one past a request's limit", kRequestLimits.max_body + 1, kRequestLimits},
      {"one past a reply's limit", kMaxBodyLength + 1, kReplyLimits},
      {"largest header", 0xffffffffu, kReplyLimits},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const bool ahead : {false, true}) {
      SocketPair sockets = MakeSocketPair();
      // A full 3-array body follows so only the length can be at fault.
      SendRaw(sockets.writer.get(), Header(c.length), {});
      SendRaw(sockets.writer.get(), Bytes{0x93, 0x01, 0x00, 0x80}, {});
      Frame got;
      FrameReader reader;
      EXPECT_EQ(ahead ? reader.Next(sockets.reader.get(), got, std::nullopt, c.limits)
                      : ReadFrame(sockets.reader.get(), got, std::nullopt, c.limits),
                ReadStatus::kBroken);
    }
  }

  // A body of exactly the limit passes. It is far bigger than the socket buffer and
  // the writer does not block, so the frame leaves in pieces with waits in between.
  SocketPair sockets = MakeSocketPair();
  ASSERT_EQ(::fcntl(sockets.writer.get(), F_SETFL, O_NONBLOCK), 0);
  Pipe pipe = MakePipe();
  // The bin32 header is the same for the probe and the real thing.
  constexpr std::size_t kProbe = 70000;
  Frame big{9, 0, {{"fd", Descriptor::Duplicate(pipe.read.get())}, {"d", Data(kProbe, 0x5a)}}};
  EncodedFrame probe;
  ASSERT_TRUE(EncodeFrame(big, probe));
  const std::size_t overhead = probe.bytes.size() - kHeaderLength - kProbe;
  big.body.Set("d", Data(kMaxBodyLength - overhead, 0x5a));
  bool written = false;
  std::thread writer([&] {
    written = WriteFrame(sockets.writer.get(), big);
    // Whatever happened, the reader must not wait for more.
    ::shutdown(sockets.writer.get(), SHUT_WR);
  });
  Frame got;
  const ReadStatus status = ReadFrame(sockets.reader.get(), got, std::nullopt, kReplyLimits);
  // A reader that gave up must not leave the writer stuck on a full socket.
  if (status != ReadStatus::kFrame) sockets.reader.reset();
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_EQ(status, ReadStatus::kFrame);
  EXPECT_EQ(*got.body.Find("d"), *big.body.Find("d"));
  const DescriptorRef* fd = got.body.Find("fd")->get_if<DescriptorRef>();
  ASSERT_NE(fd, nullptr);
  ExpectConnected(pipe, *fd, 'z');
  EXPECT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kClosed);
}

TEST(FrameIo, EndOfStream) {
  const Bytes frame = WithHeader({0x93, 0x01, 0x00, 0x81, 0xa1, 'k', 0xa3, 'a', 'b', 'c'});
  const struct {
    const char* name;
    std::size_t sent;  // bytes of `frame` written before the writer closes
    ReadStatus status;
  } cases[] = {
      {"close before anything", 0, ReadStatus::kClosed},
      {"half a header", 2, ReadStatus::kBroken},
      {"header only", kHeaderLength, ReadStatus::kBroken},
      {"half a body", kHeaderLength + 5, ReadStatus::kBroken},
      {"one byte short", frame.size() - 1, ReadStatus::kBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets = MakeSocketPair();
    if (c.sent > 0) SendRaw(sockets.writer.get(), Bytes(frame.begin(), frame.begin() + c.sent), {});
    sockets.writer.reset();
    Frame got;
    EXPECT_EQ(ReadFrame(sockets.reader.get(), got), c.status);
  }

  // A whole frame, then a clean close.
  SocketPair sockets = MakeSocketPair();
  SendRaw(sockets.writer.get(), frame, {});
  sockets.writer.reset();
  Frame got;
  EXPECT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kFrame);
  EXPECT_EQ(*got.body.GetString("k"), "abc");
  EXPECT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kClosed);
}

TEST(FrameIo, WriteToClosedPeerFailsWithoutSigpipe) {
  struct sigaction previous {};
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ASSERT_EQ(::sigaction(SIGPIPE, &fallback, &previous), 0);

  Pipe pipe = MakePipe();
  const struct {
    const char* name;
    Frame frame;
  } cases[] = {
      {"plain", Frame{1, 0, {{"k", "v"}}}},
      {"with a descriptor", Frame{1, 0, {{"fd", Descriptor::Duplicate(pipe.read.get())}}}},
      {"larger than the socket buffer", Frame{1, 0, {{"d", Data(4u << 20, 1)}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets = MakeSocketPair();
    sockets.reader.reset();
    // With SIGPIPE at its default a raised signal ends the test binary here.
    EXPECT_FALSE(WriteFrame(sockets.writer.get(), c.frame));
  }
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

// Takes `chunk` bytes at each tick of `interval` until the end of the stream: the pace
// is the clock's, so a reader that keeps making progress can be shown.
class PacedReader {
 public:
  PacedReader(int fd, std::size_t chunk, std::chrono::milliseconds interval)
      : thread_([this, fd, chunk, interval] { Run(fd, chunk, interval); }) {}
  ~PacedReader() { thread_.join(); }
  std::size_t taken() const { return taken_.load(); }

 private:
  void Run(int fd, std::size_t chunk, std::chrono::milliseconds interval) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC));
    const timespec every{0, static_cast<long>(interval.count()) * 1'000'000};
    const itimerspec spec{every, every};
    if (!timer || ::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) return;
    std::vector<std::uint8_t> buffer(chunk);
    for (;;) {
      std::uint64_t ticks;
      if (::read(timer.get(), &ticks, sizeof(ticks)) != sizeof(ticks)) return;
      const ssize_t n = ::recv(fd, buffer.data(), chunk, MSG_WAITALL);
      if (n <= 0) return;
      taken_ += static_cast<std::size_t>(n);
    }
  }

  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// The send timeout bounds the whole frame, with time for its size, not each call.
TEST(FrameIo, SendDeadlineCoversTheWholeFrame) {
  using namespace std::chrono_literals;
  constexpr auto kBase = 100ms;
  const struct {
    const char* name;
    std::size_t length;
    std::size_t chunk;
    std::chrono::milliseconds interval;
    bool sent;
  } cases[] = {
      // 400 KiB/s: never still for the timeout, yet 5 s for what has 2.1 s.
      {"a slow reader that makes progress", 2u << 20, 4096, 10ms, false},
      // 12.8 MiB/s: 1.3 s, past the timeout, within 16.1 s.
      {"a reader at a normal pace", kMaxBodyLength, 64 * 1024, 5ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sockets = MakeSocketPair();
    const timeval timeout{0, std::chrono::microseconds(kBase).count()};
    ASSERT_EQ(::setsockopt(sockets.writer.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)), 0);
    const std::vector<std::uint8_t> bytes(c.length, 0x5a);
    const auto deadline = kBase + std::chrono::microseconds(std::uint64_t{c.length} * 1'000'000 /
                                                           kMinSendBytesPerSecond);
    PacedReader reader(sockets.reader.get(), c.chunk, c.interval);
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    const bool sent = SendBytes(sockets.writer.get(), bytes.data(), bytes.size());
    const int error = errno;
    const auto took = std::chrono::steady_clock::now() - start;
    const std::size_t taken = reader.taken();
    sockets.writer.reset();
    EXPECT_EQ(sent, c.sent);
    if (!c.sent) {
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(took, deadline);
      // It was cut while the reader was still taking bytes, not when it stopped.
      EXPECT_GT(taken, 64u * 1024);
      EXPECT_LT(taken, c.length);
    }
  }
}

TEST(FrameIo, DescriptorCountLimit) {
  const std::size_t before = CountOpenFds();
  {
    Pipe pipe = MakePipe();
    const DescriptorRef fd = Descriptor::Duplicate(pipe.read.get());
    const struct {
      std::size_t count;
      bool sent;
    } cases[] = {{253, true}, {254, false}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.count);
      SocketPair sockets = MakeSocketPair();
      const Frame frame{1, 0, {{"fds", Array(c.count, Value(fd))}}};
      ASSERT_EQ(WriteFrame(sockets.writer.get(), frame), c.sent);
      if (!c.sent) continue;
      Frame got;
      ASSERT_EQ(ReadFrame(sockets.reader.get(), got), ReadStatus::kFrame);
      const Array* fds = got.body.Find("fds")->get_if<Array>();
      ASSERT_NE(fds, nullptr);
      EXPECT_EQ(fds->size(), c.count);
    }
  }
  EXPECT_EQ(CountOpenFds(), before);
}

// Whatever a sender does, every descriptor it passes is either handed out in the
// frame or closed.
TEST(FrameIo, HostileSendersLeakNoDescriptors) {
  const Bytes valid_body = {0x93, 0x01, 0x00, 0x81, 0xa1, 'f', 0xd6, 0x01, 0, 0, 0, 0};
  const Bytes valid = WithHeader(valid_body);
  const Bytes bad_index = WithHeader({0x93, 0x01, 0x00, 0x81, 0xa1, 'f', 0xd6, 0x01, 0, 0, 0, 2});
  const Bytes trailing = WithHeader({0x93, 0x01, 0x00, 0x80, 0xc0});
  struct Send {
    Bytes bytes;
    std::size_t fds;
  };
  const struct {
    const char* name;
    std::vector<Send> sends;
    bool close_after;
    ReadStatus status;
    std::size_t kept;  // descriptors the frame holds
    // The same through FrameReader. Both sends are queued before it receives, and the
    // kernel hands them over in one receive: descriptors sent with a frame's body but
    // not its header arrive with that frame alone, which is then theirs.
    ReadStatus ahead_status;
    std::size_t ahead_kept;
  } cases[] = {
      {"extra descriptors are dropped", {{valid, 3}}, false, ReadStatus::kFrame, 1, ReadStatus::kFrame, 1},
      {"body breaks the rules", {{trailing, 2}}, false, ReadStatus::kBroken, 0, ReadStatus::kBroken, 0},
      {"index past the descriptors", {{bad_index, 2}}, false, ReadStatus::kBroken, 0, ReadStatus::kBroken, 0},
      {"descriptors with the body, not the header",
       {{Header(static_cast<std::uint32_t>(valid_body.size())), 0}, {valid_body, 1}},
       false, ReadStatus::kBroken, 0, ReadStatus::kFrame, 1},
      {"descriptors again in the middle of the body",
       {{Bytes(valid.begin(), valid.begin() + 8), 1}, {Bytes(valid.begin() + 8, valid.end()), 1}},
       false, ReadStatus::kBroken, 0, ReadStatus::kBroken, 0},
      {"length over the limit", {{Header(kMaxBodyLength + 1), 2}}, false, ReadStatus::kBroken, 0,
       ReadStatus::kBroken, 0},
      {"end of stream inside the body", {{Bytes(valid.begin(), valid.begin() + 7), 2}}, true,
       ReadStatus::kBroken, 0, ReadStatus::kBroken, 0},
  };
  for (const auto& [ahead, c] : [&] {
         std::vector<std::pair<bool, decltype(cases[0])>> runs;
         for (const auto& one : cases) runs.push_back({false, one}), runs.push_back({true, one});
         return runs;
       }()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(ahead ? "FrameReader" : "ReadFrame");
    const std::size_t before = CountOpenFds();
    {
      SocketPair sockets = MakeSocketPair();
      for (const Send& send : c.sends) {
        std::vector<Pipe> pipes;
        std::vector<int> fds;
        for (std::size_t k = 0; k < send.fds; ++k) {
          pipes.push_back(MakePipe());
          fds.push_back(pipes.back().read.get());
        }
        SendRaw(sockets.writer.get(), send.bytes, fds);
      }
      if (c.close_after) sockets.writer.reset();
      Frame got;
      FrameReader reader;
      if (ahead) {
        ASSERT_EQ(reader.Next(sockets.reader.get(), got), c.ahead_status);
      } else {
        ASSERT_EQ(ReadFrame(sockets.reader.get(), got), c.status);
      }
      // Only the socket pair and what the frame holds remain.
      EXPECT_EQ(CountOpenFds(), before + 2 - (c.close_after ? 1 : 0) + (ahead ? c.ahead_kept : c.kept));
    }
    EXPECT_EQ(CountOpenFds(), before);
  }
}

}  // namespace
}  // namespace privhelper::wire
