// What a polling client pays: frame encoding and decoding, and whole round trips
// through the daemon over its socket. Run as root: the daemon must start.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "client/client.h"
#include "platform/linux/frame_io.h"
#include "platform/linux/sys.h"
#include "platform/linux/wire.h"
#include "privhelper_settings.h"

namespace {

using namespace privhelper;

// One daemon for the whole run, killed at exit.
class BenchDaemon {
 public:
  BenchDaemon() {
    const std::string path(settings::SocketPath);
    // The daemon refuses a socket directory that is not root's alone.
    if (!linux_platform::EnsureRootOnlyDirectory(std::string(settings::SocketDir))) return;
    ::unlink(path.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(PRIVHELPER_BENCH_DAEMON, PRIVHELPER_BENCH_DAEMON, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string error;
    for (int i = 0; i < 500 && !probe_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      probe_ = client::Client::Connect(path, error);
    }
  }
  ~BenchDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::unique_ptr<client::Client> Connect() {
    std::string error;
    return client::Client::Connect(std::string(settings::SocketPath), error);
  }
  bool up() const { return probe_ != nullptr; }

 private:
  pid_t pid_ = -1;
  std::unique_ptr<client::Client> probe_;
};

BenchDaemon& Daemon() {
  static BenchDaemon daemon;
  return daemon;
}

const Dictionary kKill{{"kill", ""}, {"pid", 0}, {"signal", 0}};

void EncodeDecodeLoop(benchmark::State& state, const wire::Frame& frame) {
  wire::EncodedFrame encoded;
  for (auto _ : state) {
    encoded.bytes.clear();
    encoded.fds.clear();
    benchmark::DoNotOptimize(wire::EncodeFrame(frame, encoded));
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
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeManyKeys)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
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
BENCHMARK(BM_RoundTrip)->UseRealTime();

void BM_Pipelined(benchmark::State& state) {
  if (!Daemon().up()) {
    state.SkipWithError("the benchmark daemon did not start (run as root)");
    return;
  }
  auto connection = Daemon().Connect();
  const int depth = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < depth; ++i) connection->Send(kKill, true);
    for (int i = 0; i < depth; ++i) {
      wire::Frame frame;
      if (wire::ReadFrame(connection->socket_fd(), frame) != wire::ReadStatus::kFrame) {
        state.SkipWithError("connection lost");
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * depth);
}
BENCHMARK(BM_Pipelined)->Arg(16)->Arg(128)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
