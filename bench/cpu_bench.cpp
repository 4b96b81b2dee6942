// What the processor commands cost on this machine, each against the bare sysfs access
// it stands for, in the same run:
// - "isrunning" through the processor list against one read of cpu1/online;
// - a "setcpucount" walk taking cpu1 offline and back against writing its online file
//   directly: when every write succeeds the walk must add no pause of its own.
// The hot-plug pair takes cpu1 offline briefly and always restores it. Run as root.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cpu/core_count.h"
#include "cpu/processor_state.h"
#include "platform/linux/clock_linux.h"
#include "platform/linux/host_processors_linux.h"
#include "platform/linux/sysctl_linux.h"

namespace {

using namespace privhelper;

constexpr char kCpu1Online[] = "/sys/devices/system/cpu/cpu1/online";
constexpr int kHotplugIterations = 10;

linux_platform::LinuxHostProcessors& Host() {
  static linux_platform::LinuxHostProcessors host("/sys");
  return host;
}

// 0 when written, otherwise the errno.
int WriteOnline(char value) {
  const int fd = ::open(kCpu1Online, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ::write(fd, &value, 1) == 1 ? 0 : errno;
  ::close(fd);
  return error;
}

// Puts cpu1 back online when the benchmark ends, however it ends.
struct Cpu1Guard {
  ~Cpu1Guard() {
    for (int attempt = 0; attempt < 100 && WriteOnline('1') != 0; ++attempt) {
    }
  }
};

void BM_ReadOnlineFile(benchmark::State& state) {
  char buffer[8];
  for (auto _ : state) {
    const int fd = ::open(kCpu1Online, O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
  }
}
BENCHMARK(BM_ReadOnlineFile);

void BM_IsRunning(benchmark::State& state) {
  if (QueryProcessorRunning(Host(), 1) < 0) {
    state.SkipWithError("processor 1 cannot be read (not root?)");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(QueryProcessorRunning(Host(), 1));
}
BENCHMARK(BM_IsRunning);

void BM_WriteOnlineOffAndOn(benchmark::State& state) {
  Cpu1Guard guard;
  for (auto _ : state) {
    if (const int error = WriteOnline('0'); error != 0) {
      state.SkipWithError(std::strerror(error));
      return;
    }
    WriteOnline('1');
  }
}
BENCHMARK(BM_WriteOnlineOffAndOn)->Iterations(kHotplugIterations)->Unit(benchmark::kMillisecond);

void BM_SetCpuCountOffAndOn(benchmark::State& state) {
  Cpu1Guard guard;
  linux_platform::LinuxSysctl sysctl("/proc", Host().topology().thread_type);
  linux_platform::LinuxClock clock;
  if (Host().topology().order.size() != 2) {
    state.SkipWithError("written for a machine of two CPUs");
    return;
  }
  for (auto _ : state) {
    CoreCountAdjuster(Host(), sysctl, clock, 1, 1, 0);
    state.PauseTiming();
    const bool offline = QueryProcessorRunning(Host(), 1) == 0;
    state.ResumeTiming();
    CoreCountAdjuster(Host(), sysctl, clock, 2, 1, 0);
    if (!offline) {
      state.SkipWithError("cpu1 stayed online: the kernel refused");
      return;
    }
  }
}
BENCHMARK(BM_SetCpuCountOffAndOn)->Iterations(kHotplugIterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
