// What a "pidinfo" or "taskinfo" answer costs in the platform layer, next to a plain
// in-process read of the same /proc files (open, read, close, no parsing): the ratio
// is the price of parsing and filling the record. Heap allocations per read are
// counted too; the records must need none.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "allocation_count.h"
#include "platform/linux/process_records_linux.h"

namespace {

using namespace privhelper;
using linux_platform::LinuxProcessRecords;

// Makes a single read of at most 16384 bytes into a stack buffer, so the reference adds no heap
// allocation. A file that cannot be opened is passed over in silence, as a thread may end between
// listing and reading.
void ReadWhole(const char* path) {
  char buffer[16384];
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
  ::close(fd);
}

// Through a session, as a connection reads: the process asked again is kept.
// The process read: a sleeping program of one thread, as most of a machine's are (the
// bench itself has the reader's sweeper thread besides its own).
pid_t Sleeper() {
  static const pid_t pid = [] {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "100000", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::atexit([] {
      ::kill(Sleeper(), SIGKILL);
      ::waitpid(Sleeper(), nullptr, 0);
    });
    return child;
  }();
  return pid;
}

template <int Flavor, int Size>
void Platform(benchmark::State& state) {
  LinuxProcessRecords records("/proc");
  const auto session = records.OpenSession(0);
  unsigned char record[Size];
  const int pid = Sleeper();
  const long before = bench::AllocationCount();
  for (auto _ : state) {
    if (records.proc_pidinfo(pid, Flavor, 0, record, Size) != Size) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(record);
  }
  state.counters["allocs/read"] =
      static_cast<double>(bench::AllocationCount() - before) / static_cast<double>(state.iterations());
}

void BM_PidInfo_Platform(benchmark::State& state) { Platform<PROC_PIDTBSDINFO, 136>(state); }
BENCHMARK(BM_PidInfo_Platform);

void BM_PidInfo_InProcessReference(benchmark::State& state) {
  const std::string base = "/proc/" + std::to_string(Sleeper());
  const std::string stat = base + "/stat", status = base + "/status";
  for (auto _ : state) {
    ReadWhole(stat.c_str());
    ReadWhole(status.c_str());
  }
}
BENCHMARK(BM_PidInfo_InProcessReference);

void BM_TaskInfo_Platform(benchmark::State& state) { Platform<PROC_PIDTASKINFO, 96>(state); }
BENCHMARK(BM_TaskInfo_Platform);

void BM_TaskInfo_InProcessReference(benchmark::State& state) {
  const std::string base = "/proc/" + std::to_string(Sleeper());
  const std::string stat = base + "/stat", tasks = base + "/task";
  for (auto _ : state) {
    ReadWhole(stat.c_str());
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) continue;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char path[256];
      std::snprintf(path, sizeof path, "%s/%s/stat", tasks.c_str(), entry->d_name);
      ReadWhole(path);
      std::snprintf(path, sizeof path, "%s/%s/status", tasks.c_str(), entry->d_name);
      ReadWhole(path);
    }
    ::closedir(dir);
  }
}
BENCHMARK(BM_TaskInfo_InProcessReference);

// The 232 bytes are the 136 of the process record plus the 96 of the task record.
void BM_TaskAllInfo_Platform(benchmark::State& state) { Platform<PROC_PIDTASKALLINFO, 232>(state); }
BENCHMARK(BM_TaskAllInfo_Platform);

void BM_RegionInfo_Platform(benchmark::State& state) { Platform<PROC_PIDREGIONINFO, 96>(state); }
BENCHMARK(BM_RegionInfo_Platform);

}  // namespace

BENCHMARK_MAIN();
