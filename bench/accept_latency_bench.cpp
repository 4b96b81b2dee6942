// How long a new client waits for the accepting thread while every CPU is busy.
// Run as root: starts the daemon, times round trips of "pidname" on fresh connections
// (accept, admission, a peer thread) and on one open connection (a peer thread alone),
// first on an idle machine, then with one busy process per online CPU at nice 0.
//
//   privhelper_accept_latency [--rounds N] [--daemon PATH]
//
// --daemon runs another build of the same daemon (same settings), e.g. an older commit.
// The timing thread runs as a real-time thread, so its own wake-ups stay out of the
// figures.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_connection.h"
#include "platform/linux/sys.h"
#include "privhelper_settings.h"

namespace {

using namespace privhelper;
using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us = 0, p99_us = 0, max_us = 0;
};

Figures Summarise(std::vector<double> samples) {
  Figures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.median_us = samples[samples.size() / 2];
  f.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  f.max_us = samples.back();
  return f;
}

double Since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

bool PidName(client::DaemonConnection& connection) {
  Dictionary reply;
  return connection.Call({{"pidname", ""}, {"pid", static_cast<std::int64_t>(::getpid())}},
                         std::chrono::seconds(10), reply) == client::AwaitStatus::kReply;
}

// Fresh connections and one kept connection, `rounds` of each, interleaved so that both
// see the same load.
bool Measure(int rounds, Figures& fresh, Figures& kept) {
  const std::string path(settings::SocketPath);
  std::string error;
  auto open = client::DaemonConnection::Connect(path, error);
  if (!open || !PidName(*open)) return false;
  std::vector<double> fresh_us, kept_us;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    auto connection = client::DaemonConnection::Connect(path, error);
    if (!connection || !PidName(*connection)) return false;
    fresh_us.push_back(Since(start));
    connection.reset();
    start = Clock::now();
    if (!PidName(*open)) return false;
    kept_us.push_back(Since(start));
  }
  fresh = Summarise(std::move(fresh_us));
  kept = Summarise(std::move(kept_us));
  return true;
}

std::vector<pid_t> StartHogs(int count) {
  std::vector<pid_t> hogs;
  for (int i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      sched_param normal{};
      (void)::sched_setscheduler(0, SCHED_OTHER, &normal);
      (void)::setpriority(PRIO_PROCESS, 0, 0);
      for (;;) __asm__ __volatile__("");
    }
    if (pid > 0) hogs.push_back(pid);
  }
  return hogs;
}

void Stop(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

double Monotonic() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void Print(const char* phase, const Figures& fresh, const Figures& kept) {
  std::printf("%-6s fresh connection: median %8.1f us  p99 %8.1f us  max %8.1f us\n", phase,
              fresh.median_us, fresh.p99_us, fresh.max_us);
  std::printf("%-6s open connection:  median %8.1f us  p99 %8.1f us  max %8.1f us\n", phase,
              kept.median_us, kept.p99_us, kept.max_us);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 2000;
  std::string daemon_path = PRIVHELPER_ACCEPT_DAEMON;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--daemon") == 0) daemon_path = argv[i + 1];
  }
  if (!EnsureRootOnlyDirectory(std::string(settings::SocketDir))) {
    std::fprintf(stderr, "cannot make the socket directory (run as root)\n");
    return 1;
  }
  const std::string path(settings::SocketPath);
  ::unlink(path.c_str());
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    // Its log lines (one per connection) would bury the figures.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 2);
    ::execl(daemon_path.c_str(), daemon_path.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string error;
  std::unique_ptr<client::DaemonConnection> probe;
  for (int i = 0; i < 500 && !probe; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probe = client::DaemonConnection::Connect(path, error);
  }
  if (!probe || !PidName(*probe)) {
    std::fprintf(stderr, "the daemon did not come up: %s\n", error.c_str());
    Stop({daemon});
    return 1;
  }
  probe.reset();
  sched_param timing{};
  timing.sched_priority = 10;
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &timing) != 0) {
    std::fprintf(stderr, "cannot run the timing thread as real-time: %s\n", std::strerror(errno));
  }

  Figures idle_fresh, idle_kept, load_fresh, load_kept;
  const bool idle_ok = Measure(rounds, idle_fresh, idle_kept);
  const auto hogs = StartHogs(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const double load_start = Monotonic();
  const bool load_ok = idle_ok && Measure(rounds, load_fresh, load_kept);
  const double load_end = Monotonic();
  Stop(hogs);
  Stop({daemon});
  if (!idle_ok || !load_ok) {
    std::fprintf(stderr, "a round trip failed\n");
    return 1;
  }
  std::printf("daemon %s (pid %d), %d rounds, %zu busy processes under load\n", daemon_path.c_str(),
              static_cast<int>(daemon), rounds, hogs.size());
  std::printf("load from %.6f to %.6f s (CLOCK_MONOTONIC)\n", load_start, load_end);
  Print("idle", idle_fresh, idle_kept);
  Print("load", load_fresh, load_kept);
  // The open connection's trip is the reference: the same load, no accepting thread.
  std::printf("load: fresh/open median %.2f, p99 %.2f\n", load_fresh.median_us / load_kept.median_us,
              load_fresh.p99_us / load_kept.p99_us);
  return 0;
}
