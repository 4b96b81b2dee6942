// What a polling client pays: frame encoding and decoding, and whole round trips
// through the daemon over its socket. Run as root: the daemon must start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "allocation_count.h"
#include "client/daemon_connection.h"
#include "transport/frame_io.h"
#include "platform/linux/sys.h"
#include "wire/wire.h"
#include "privhelper_settings.h"

namespace {

using namespace privhelper;

// One daemon for the whole run, killed at exit.
class BenchDaemon {
 public:
  BenchDaemon() {
    const std::string path(settings::SocketPath);
    // The daemon refuses a socket directory that is not root's alone.
    if (!privhelper::EnsureRootOnlyDirectory(std::string(settings::SocketDir))) return;
    ::unlink(path.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(PRIVHELPER_BENCH_DAEMON, PRIVHELPER_BENCH_DAEMON, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string error;
    for (int i = 0; i < 500 && !probe_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      probe_ = client::DaemonConnection::Connect(path, error);
    }
  }
  ~BenchDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::unique_ptr<client::DaemonConnection> Connect() {
    std::string error;
    return client::DaemonConnection::Connect(std::string(settings::SocketPath), error);
  }
  bool up() const { return probe_ != nullptr; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<client::DaemonConnection> probe_;
};

// The daemon starts at the first call, so a run limited to the encoding benchmarks does not start
// one. The static's destructor kills it at exit.
BenchDaemon& Daemon() {
  static BenchDaemon daemon;
  return daemon;
}

// Signal 0 delivers nothing, so the same request can be sent any number of times.
const Dictionary kKill{{"kill", ""}, {"pid", 0}, {"signal", 0}};

// Clearing the vectors keeps their capacity, so after the first pass encoding works in buffers
// already grown, while every decode builds a new frame.
void EncodeDecodeLoop(benchmark::State& state, const wire::Frame& frame) {
  wire::EncodedFrame encoded;
  for (auto _ : state) {
    encoded.bytes.clear();
    encoded.fds.clear();
    benchmark::DoNotOptimize(wire::EncodeFrame(frame, encoded));
    // DecodeBody takes the body alone, so the header in front is stepped over and taken off the
    // length. The empty list stands for no descriptors sent along.
    auto decoded = wire::DecodeBody(encoded.bytes.data() + wire::kHeaderLength,
                                    encoded.bytes.size() - wire::kHeaderLength, {});
    benchmark::DoNotOptimize(decoded);
  }
}

void BM_EncodeDecodeRequest(benchmark::State& state) {
  wire::Frame frame;
  frame.id = 7;
  frame.body = kKill;
  EncodeDecodeLoop(state, frame);
}
BENCHMARK(BM_EncodeDecodeRequest);

void BM_EncodeDecodeRecordReply(benchmark::State& state) {
  // A tagged reply with a 232-byte record, the largest fixed record a client polls.
  wire::Frame frame;
  frame.reply_to = 7;
  frame.body = {{"reply_taskallinfo", "reply_taskallinfo"}, {"result", 1}, {"taskallinfo", Data(232, 0x5a)}};
  EncodeDecodeLoop(state, frame);
}
BENCHMARK(BM_EncodeDecodeRecordReply);

void BM_DecodeManyKeys(benchmark::State& state) {
  // A hostile but admitted peer's body: many keys must cost linear time.
  wire::Frame frame;
  // Each key is different, so every entry has to be checked against a growing set. From 1000 to
  // 100000 keys a linear decoder takes about 100 times as long, a quadratic one about 10000 times.
  for (std::int64_t i = 0; i < state.range(0); ++i) frame.body.Append("key" + std::to_string(i), Value(i));
  wire::EncodedFrame encoded;
  if (!wire::EncodeFrame(frame, encoded)) {
    state.SkipWithError("encoding failed");
    return;
  }
  for (auto _ : state) {
    auto decoded = wire::DecodeBody(encoded.bytes.data() + wire::kHeaderLength,
                                    encoded.bytes.size() - wire::kHeaderLength, {});
    benchmark::DoNotOptimize(decoded);
  }
  // Reports keys per second, a rate that stays about level between the two sizes as long as the
  // cost is linear.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeManyKeys)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// What a peer's thread does with the frames of one no-op request: read and decode the
// request, encode and send the reply, over a socket pair. With the connection's reused
// buffers (as the daemon serves) and with fresh ones per frame.
void ServeFrames(benchmark::State& state, bool reuse) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  privhelper::UniqueFd client(fds[0]), server(fds[1]);
  wire::Frame request_frame;
  request_frame.id = 7;
  request_frame.body = kKill;
  wire::EncodedFrame request;
  if (!wire::EncodeFrame(request_frame, request)) {
    state.SkipWithError("encoding failed");
    return;
  }
  wire::FrameScratch scratch;
  std::vector<std::uint8_t> sink(4096);
  const long before = bench::AllocationCount();
  for (auto _ : state) {
    privhelper::WriteAll(client.get(), request.bytes.data(), request.bytes.size());
    wire::Frame frame;
    const auto status = reuse ? wire::ReadFrame(server.get(), frame, scratch) : wire::ReadFrame(server.get(), frame);
    if (status != wire::ReadStatus::kFrame) {
      state.SkipWithError("read failed");
      return;
    }
    wire::Frame reply;
    reply.reply_to = frame.id;
    reply.body.Append("kill", Value(-1));
    if (!(reuse ? wire::WriteFrame(server.get(), reply, scratch) : wire::WriteFrame(server.get(), reply))) {
      state.SkipWithError("write failed");
      return;
    }
    benchmark::DoNotOptimize(::read(client.get(), sink.data(), sink.size()));
  }
  state.counters["allocs/request"] =
      static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
}

void BM_ServeFrames_Reused(benchmark::State& state) { ServeFrames(state, true); }
BENCHMARK(BM_ServeFrames_Reused);
void BM_ServeFrames_Fresh(benchmark::State& state) { ServeFrames(state, false); }
BENCHMARK(BM_ServeFrames_Fresh);

void BM_RoundTrip(benchmark::State& state) {
  // The first call also starts the daemon, which is why it stands before the timed loop.
  if (!Daemon().up()) {
    state.SkipWithError("the benchmark daemon did not start (run as root)");
    return;
  }
  auto connection = Daemon().Connect();
  Dictionary reply;
  for (auto _ : state) {
    if (connection->Call(kKill, std::chrono::seconds(5), reply) != client::AwaitStatus::kReply) {
      state.SkipWithError("no reply");
      return;
    }
  }
}
// Most of a round trip is spent waiting for another process, which this thread's CPU time would
// not show, so wall time is used.
BENCHMARK(BM_RoundTrip)->UseRealTime();

// The reference for BM_RoundTrip in the same run: a read command that makes no platform
// call either (a refused pid). Their ratio is what a command that changes the machine
// pays beyond a read one (its audit entry, paced once the burst is spent).
void BM_RoundTripRead(benchmark::State& state) {
  if (!Daemon().up()) {
    state.SkipWithError("the benchmark daemon did not start (run as root)");
    return;
  }
  auto connection = Daemon().Connect();
  const Dictionary request{{"pidinfo", ""}, {"pid", -1}};
  Dictionary reply;
  for (auto _ : state) {
    if (connection->Call(request, std::chrono::seconds(5), reply) != client::AwaitStatus::kReply) {
      state.SkipWithError("no reply");
      return;
    }
  }
}
BENCHMARK(BM_RoundTripRead)->UseRealTime();

// A connection for one read: admission, the client's identity for the audit, one
// request, and the end of the connection.
void BM_ConnectAskClose(benchmark::State& state) {
  if (!Daemon().up()) {
    state.SkipWithError("the benchmark daemon did not start (run as root)");
    return;
  }
  const Dictionary request{{"pidinfo", ""}, {"pid", -1}};
  Dictionary reply;
  for (auto _ : state) {
    auto connection = Daemon().Connect();
    if (!connection || connection->Call(request, std::chrono::seconds(5), reply) != client::AwaitStatus::kReply) {
      state.SkipWithError("no reply");
      return;
    }
  }
}
BENCHMARK(BM_ConnectAskClose)->UseRealTime();

void BM_Pipelined(benchmark::State& state) {
  if (!Daemon().up()) {
    state.SkipWithError("the benchmark daemon did not start (run as root)");
    return;
  }
  auto connection = Daemon().Connect();
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    // All requests go out before the first reply is read. The second loop then counts replies
    // without matching them to requests, relying on one reply for each.
    for (int i = 0; i < depth; ++i) connection->Send(kKill, true);
    for (int i = 0; i < depth; ++i) {
      wire::Frame frame;
      if (wire::ReadFrame(connection->socket_fd(), frame) != wire::ReadStatus::kFrame) {
        state.SkipWithError("connection lost");
        return;
      }
    }
  }
  // Counts requests and not batches: 1000 iterations at depth 16 make 16000 items.
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_Pipelined)->Arg(16)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
