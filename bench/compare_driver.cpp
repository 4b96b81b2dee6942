// Side-by-side figures: the daemon against references measured in the same run,
// interleaved and repeated, reported as the median and spread of each ratio.
//
//   privhelper_compare [--rounds N] [--seconds S] [--quick]
//
// References: an echo server of our own over the same socket type and framing, a D-Bus
// method call through a private bus daemon, an in-process read of the same /proc files,
// psutil's process_iter, and ps. Run as root (the daemon must start and read every
// process).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/linux/sys.h"
#include "wire/wire.h"
#include "privhelper_settings.h"

namespace {

using namespace privhelper;
using Clock = std::chrono::steady_clock;

constexpr const char* kBusName = "org.privhelper.CompareEcho";
constexpr const char* kBusPath = "/org/privhelper/CompareEcho";

struct Options {
  int rounds = 5;
  double seconds = 1.0;   // per throughput figure and round
  int round_trips = 4000; // per latency figure and round
  int idle_peers = 1000;
  bool quick = false;
  int cpu_per_request = 0;  // peers; 0 = the full table
  bool scan_only = false;   // the scan figure alone, for profiling it
  bool free_only = false;   // the free round trip and 1-peer requests/s alone, for tracing them
  bool pinned_only = false;  // the pinned round trip alone, for profiling it
  int connect_only = 0;      // connect and first reply of N clients alone
  int peers_only = 0;       // the requests/s of this many peers alone, for tracing them
  bool view_only = false;   // the live view's cost alone, printing each round
  int view_frames = 20;     // frames of each live view, `view_delay` seconds apart
  double view_delay = 0.5;
  int extra_processes = 0;  // sleeping children started for the scan figures
  // The echo server's nice value. 0 is the plain reference; the daemon's own -5 gives
  // a reference that pays for the same scheduling as the daemon.
  int echo_nice = 0;
  // A command the daemon runs under, split at spaces (a profiler: valgrind
  // --tool=callgrind counts its instructions whatever the load). It is given a minute
  // to start and ends with SIGTERM, so the profiler writes its output.
  std::vector<std::string> daemon_prefix;
};

std::vector<std::uint8_t> Encode(std::uint64_t id, std::uint64_t reply_to, Dictionary body) {
  wire::Frame frame;
  frame.id = id;
  frame.reply_to = reply_to;
  frame.body = std::move(body);
  wire::EncodedFrame out;
  if (!wire::EncodeFrame(frame, out)) std::abort();
  return out.bytes;
}

const Dictionary kNoop{{"kill", ""}, {"pid", 0}, {"signal", 0}};

// ---- servers --------------------------------------------------------------------

UniqueFd Listen(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4096) != 0) {
    std::perror("echo: listen");
    std::exit(1);
  }
  return fd;
}

// Reads one frame the way the daemon does (header, then body); false at the end.
bool ReadOneFrame(int fd, std::vector<std::uint8_t>& body) {
  unsigned char header[4];
  if (ReadAll(fd, reinterpret_cast<char*>(header), 4) != 4) return false;
  const std::uint32_t length = wire::LoadBigEndian32(header);
  if (length > wire::kMaxBodyLength) return false;
  body.resize(length);
  return ReadAll(fd, reinterpret_cast<char*>(body.data()), length) == static_cast<ssize_t>(length);
}

// The physical reference: a thread per connection that answers each frame with a frame
// of the daemon's reply size, sent with one call.
[[noreturn]] void ServeEcho(const std::string& path) {
  UniqueFd listener = Listen(path);
  const std::vector<std::uint8_t> reply = Encode(0, 1, {{"kill", -1}});
  for (;;) {
    const int peer = RetryEintr([&] { return ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC); });
    if (peer < 0) continue;
    std::thread([peer, &reply] {
      std::vector<std::uint8_t> body;
      while (ReadOneFrame(peer, body)) {
        if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(peer);
    }).detach();
  }
}

int OnKill(sd_bus_message* m, void*, sd_bus_error*) {
  std::int64_t pid = 0;
  if (sd_bus_message_read(m, "x", &pid) < 0) return -EINVAL;
  return sd_bus_reply_method_return(m, "x", std::int64_t{-1});
}

const sd_bus_vtable kEchoVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Kill", "x", "x", OnKill, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

sd_bus* OpenBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
      sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    return nullptr;
  }
  return bus;
}

[[noreturn]] void ServeDbus(const std::string& address) {
  sd_bus* bus = OpenBus(address);
  if (bus == nullptr || sd_bus_add_object_vtable(bus, nullptr, kBusPath, kBusName, kEchoVtable, nullptr) < 0 ||
      sd_bus_request_name(bus, kBusName, 0) < 0) {
    std::fprintf(stderr, "dbus echo: cannot serve\n");
    std::exit(1);
  }
  for (;;) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) std::exit(1);
    if (r == 0) sd_bus_wait(bus, UINT64_MAX);
  }
}

// ---- processes ------------------------------------------------------------------

pid_t Spawn(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

void StopDaemon(pid_t pid, const Options& options);

UniqueFd ConnectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (RetryEintr([&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr); }) != 0) {
    return UniqueFd();
  }
  return fd;
}

bool RoundTrip(int fd, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& body) {
  return WriteAll(fd, request.data(), request.size()) && ReadOneFrame(fd, body);
}

// Waits until a round trip through `path` succeeds.
bool AwaitServer(const std::string& path, int seconds = 10) {
  const auto request = Encode(1, 0, kNoop);
  std::vector<std::uint8_t> body;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    UniqueFd fd = ConnectTo(path);
    if (fd && RoundTrip(fd.get(), request, body)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Linux keeps the nice value per thread: every thread of `pid` gets `nice`.
void ReniceAll(pid_t pid, int nice) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(std::atoi(e->d_name)), nice);
    }
  }
  ::closedir(d);
}

void SetAffinity(pid_t tid, const cpu_set_t& set) { ::sched_setaffinity(tid, sizeof set, &set); }

// Every thread of `pid`, and the threads it starts later, run on `set`.
void SetProcessAffinity(pid_t pid, const cpu_set_t& set) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') SetAffinity(std::atoi(e->d_name), set);
  }
  ::closedir(d);
}

cpu_set_t OneCpu(int cpu = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return set;
}

cpu_set_t AllCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (long i = 0; i < ::sysconf(_SC_NPROCESSORS_CONF); ++i) CPU_SET(static_cast<int>(i), &set);
  return set;
}

long RssKiB(pid_t pid) {
  std::string status;
  if (!privhelper::ReadFileAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/status").c_str(), status)) return -1;
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// User plus system CPU seconds the process has used so far.
double CpuSeconds(pid_t pid) {
  std::string stat;
  if (!privhelper::ReadFileAt(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), stat)) return 0;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Fields after the name: state is field 3, utime 14, stime 15.
  const char* p = stat.c_str() + close + 2;
  unsigned long utime = 0, stime = 0;
  if (std::sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- figures --------------------------------------------------------------------

// Microseconds per round trip on one connection; optionally both ends on CPU 0.
double LatencyUs(const std::string& path, pid_t server, bool pinned, int count,
                 const std::function<void()>& after_connect = {}) {
  UniqueFd fd = ConnectTo(path);
  const auto request = Encode(1, 0, kNoop);
  std::vector<std::uint8_t> body;
  if (!fd || !RoundTrip(fd.get(), request, body)) return -1;  // the server thread exists now
  if (after_connect) after_connect();
  if (pinned) {
    SetProcessAffinity(server, OneCpu());
    SetAffinity(0, OneCpu());
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (!RoundTrip(fd.get(), request, body)) return -1;
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  if (pinned) {
    SetProcessAffinity(server, AllCpus());
    SetAffinity(0, AllCpus());
  }
  return us;
}

// Lets `threads` (waiting for `go`) run for `seconds`, then stops and joins them; the
// seconds they ran.
double RunFor(std::vector<std::thread>& threads, std::atomic<bool>& go, std::atomic<bool>& stop, double seconds) {
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Requests per second in total over `peers` connections, each doing round trips.
double Throughput(const std::string& path, int peers, double seconds,
                  const std::function<void()>& after_connect = {}) {
  std::vector<UniqueFd> fds;
  const auto request = Encode(1, 0, kNoop);
  std::vector<std::uint8_t> body;
  for (int i = 0; i < peers; ++i) {
    fds.push_back(ConnectTo(path));
    if (!fds.back() || !RoundTrip(fds.back().get(), request, body)) return -1;
  }
  if (after_connect) after_connect();
  std::atomic<bool> go{false}, stop{false};
  std::atomic<long> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < peers; ++i) {
    threads.emplace_back([&, fd = fds[static_cast<std::size_t>(i)].get()] {
      std::vector<std::uint8_t> b;
      while (!go.load()) std::this_thread::yield();
      long n = 0;
      while (!stop.load(std::memory_order_relaxed) && RoundTrip(fd, request, b)) ++n;
      total += n;
    });
  }
  const double ran = RunFor(threads, go, stop, seconds);
  return static_cast<double>(total.load()) / ran;
}

// ---- a reference and the daemon in turn ------------------------------------------
// On a shared machine the scheduler places a server's connection thread at its first
// wake-ups and then mostly leaves it there: on the client's CPU, or on the other one
// beside whatever else runs (a build, another test), and the two differ by up to ten
// times in round-trip time. A figure taken on one connection is one such draw, and the
// other work comes and goes in bursts of a second or more. A pair is therefore measured
// in short slices taken in turn, each on fresh connections, and each figure is the mean
// of its slices.

constexpr int kSlices = 10;

// The two servers of a pair: [0] the reference, [1] the daemon.
struct Pair {
  std::array<std::string, 2> path;
  std::array<pid_t, 2> pid;
  std::array<std::function<void()>, 2> after_connect;  // once the server threads exist
};

// The mean of `slice(side)` over the slices of each side, taken in turn; -1 for both
// when a slice fails.
std::array<double, 2> InTurn(const std::function<double(int side)>& slice) {
  std::array<double, 2> sum{0, 0};
  for (int k = 0; k < kSlices; ++k) {
    // Each slice starts with the side that went second in the one before.
    for (int side : {k % 2, 1 - k % 2}) {
      const double figure = slice(side);
      if (figure < 0) return {-1, -1};
      sum[side] += figure;
    }
  }
  return {sum[0] / kSlices, sum[1] / kSlices};
}

std::array<double, 2> PairLatencyUs(const Pair& pair, bool pinned, int count) {
  return InTurn([&](int side) {
    return LatencyUs(pair.path[side], pair.pid[side], pinned, std::max(1, count / kSlices), pair.after_connect[side]);
  });
}

std::array<double, 2> PairThroughput(const Pair& pair, int peers, double seconds) {
  return InTurn([&](int side) {
    return Throughput(pair.path[side], peers, seconds / kSlices, pair.after_connect[side]);
  });
}

double DbusLatencyUs(const std::string& address, pid_t bus_daemon, pid_t server, bool pinned, int count) {
  sd_bus* bus = OpenBus(address);
  if (bus == nullptr) return -1;
  auto call = [&] {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call_method(bus, kBusName, kBusPath, kBusName, "Kill", &error, &reply, "x",
                                     std::int64_t{0});
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r >= 0;
  };
  double us = -1;
  if (call()) {
    if (pinned) {
      SetProcessAffinity(bus_daemon, OneCpu());
      SetProcessAffinity(server, OneCpu());
      SetAffinity(0, OneCpu());
    }
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) ok = call();
    if (ok) us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
    if (pinned) {
      SetProcessAffinity(bus_daemon, AllCpus());
      SetProcessAffinity(server, AllCpus());
      SetAffinity(0, AllCpus());
    }
  }
  sd_bus_flush_close_unref(bus);
  return us;
}

std::vector<int> ListPids() {
  std::vector<int> pids;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] >= '1' && e->d_name[0] <= '9') pids.push_back(std::atoi(e->d_name));
  }
  if (d) ::closedir(d);
  return pids;
}

// CPU seconds all threads of `pid` have run (the scheduler's own count, in
// nanoseconds): less swayed by other load than wall time.
double ThreadsCpuSeconds(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string text;
    if (privhelper::ReadFileAt(AT_FDCWD, (dir + "/" + e->d_name + "/schedstat").c_str(), text)) {
      total += std::strtod(text.c_str(), nullptr) / 1e9;
    }
  }
  if (d) ::closedir(d);
  return total;
}

double OwnThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Where the scan's /proc reading runs. The vCPUs of a shared host can differ in speed
// by a factor of two at times, so the daemon's serving thread and the in-process
// reader are put on the same CPU, and the rounds alternate the CPU. The daemon's
// client runs on the other CPU, as a client of a helper would.
struct ScanPlacement {
  int cpu = 0;
  int other = 0;
};

ScanPlacement PlacementFor(int round) {
  const int cpus = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  if (cpus < 2) return {};
  return {round % 2, 1 - round % 2};
}

// A connection to the daemon whose serving thread exists (it has answered).
UniqueFd ScanConnection(const std::string& path) {
  UniqueFd fd = ConnectTo(path);
  std::vector<std::uint8_t> body;
  if (!fd || !RoundTrip(fd.get(), Encode(1, 0, kNoop), body)) return UniqueFd();
  return fd;
}

// Seconds for pidinfo + taskinfo of every pid, pipelined on `fd`; nothing when the
// daemon does not answer them (yet).
std::optional<double> DaemonScan(int fd, pid_t daemon, const std::vector<int>& pids,
                                 ScanPlacement placement, double* daemon_cpu = nullptr) {
  const double cpu_before = daemon_cpu != nullptr ? ThreadsCpuSeconds(daemon) : 0;
  std::vector<std::uint8_t> requests;
  std::uint64_t id = 1;
  for (int pid : pids) {
    for (const char* key : {"pidinfo", "taskinfo"}) {
      const auto frame = Encode(id++, 0, {{key, ""}, {"pid", pid}});
      requests.insert(requests.end(), frame.begin(), frame.end());
    }
  }
  SetProcessAffinity(daemon, OneCpu(placement.cpu));
  SetAffinity(0, OneCpu(placement.other));
  const auto start = Clock::now();
  std::thread writer([&] {
    SetAffinity(0, OneCpu(placement.other));
    WriteAll(fd, requests.data(), requests.size());
  });
  // Replies are read as a client reads a burst of them: ahead, whatever has arrived.
  bool answered = true;
  std::vector<std::uint8_t> buffer(256 * 1024);
  std::size_t have = 0;
  for (std::uint64_t i = 1; i < id && answered;) {
    // A daemon without the command sends nothing back: give it a moment, not forever.
    pollfd ready{fd, POLLIN, 0};
    if (i == 1 && have == 0 && RetryEintr([&] { return ::poll(&ready, 1, 2000); }) != 1) {
      answered = false;
      break;
    }
    if (have == buffer.size()) buffer.resize(buffer.size() * 2);
    const ssize_t n = RetryEintr([&] { return ::recv(fd, buffer.data() + have, buffer.size() - have, 0); });
    if (n <= 0) {
      answered = false;
      break;
    }
    have += static_cast<std::size_t>(n);
    std::size_t at = 0;
    while (i < id && have - at >= 4) {
      const std::uint32_t length = wire::LoadBigEndian32(buffer.data() + at);
      if (have - at - 4 < length) break;
      if (i == 1) {
        auto frame = wire::DecodeBody(buffer.data() + at + 4, length, {});
        if (!frame || frame->body.Find("reply_pidinfo") == nullptr) answered = false;
      }
      at += 4 + length;
      ++i;
    }
    std::memmove(buffer.data(), buffer.data() + at, have - at);
    have -= at;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (daemon_cpu != nullptr) *daemon_cpu = ThreadsCpuSeconds(daemon) - cpu_before;
  if (!answered) ::shutdown(fd, SHUT_RDWR);
  writer.join();
  SetProcessAffinity(daemon, AllCpus());
  SetAffinity(0, AllCpus());
  if (!answered) return std::nullopt;
  return seconds;
}

// The thread count of a stat text (field 20), counted after the name's ')'.
long ThreadCount(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return 0;
  std::size_t at = close + 1;
  for (int field = 3; field <= 20 && at < stat.size(); ++field) {
    at = stat.find(' ', at);
    if (at == std::string_view::npos) return 0;
    ++at;
  }
  return std::strtol(stat.data() + at, nullptr, 10);
}

// The same /proc files read in-process, one read each, by a naive reader: every scan
// opens each process's directory and files anew and keeps nothing, as an application
// reading /proc itself does. pidinfo reads stat and status; taskinfo reads stat, then
// for a process of one thread that thread's stat and the process's status, otherwise
// every thread's stat and status.
double InProcessScan(const std::vector<int>& pids, ScanPlacement placement, double* cpu = nullptr) {
  SetAffinity(0, OneCpu(placement.cpu));
  char buffer[8192];
  const double cpu_before = OwnThreadCpuSeconds();
  const auto start = Clock::now();
  for (int pid : pids) {
    const std::string dir = "/proc/" + std::to_string(pid);
    UniqueFd d = privhelper::OpenAt(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY);
    if (!d) continue;
    ssize_t n = 0;
    for (const char* file : {"stat", "status", "stat"}) {
      n = privhelper::ReadRecordAt(d.get(), file, buffer, sizeof buffer);
    }
    if (n > 0 && ThreadCount(std::string_view(buffer, static_cast<std::size_t>(n))) == 1) {
      const std::string own = "task/" + std::to_string(pid) + "/stat";
      (void)privhelper::ReadRecordAt(d.get(), own.c_str(), buffer, sizeof buffer);
      (void)privhelper::ReadRecordAt(d.get(), "status", buffer, sizeof buffer);
      continue;
    }
    UniqueFd tasks = privhelper::OpenAt(d.get(), "task", O_RDONLY | O_DIRECTORY);
    DIR* listing = tasks ? ::fdopendir(tasks.release()) : nullptr;
    while (dirent* e = listing ? ::readdir(listing) : nullptr) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      for (const char* file : {"stat", "status"}) {
        const std::string path = std::string(e->d_name) + "/" + file;
        (void)privhelper::ReadRecordAt(::dirfd(listing), path.c_str(), buffer, sizeof buffer);
      }
    }
    if (listing) ::closedir(listing);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (cpu != nullptr) *cpu = OwnThreadCpuSeconds() - cpu_before;
  SetAffinity(0, AllCpus());
  return seconds;
}

double Median(std::vector<double> v);

// psutil's process_iter as a Python monitoring tool calls it, on the reader's CPU: the
// median seconds of 5 full iterations, measured inside the interpreter (its start-up
// is not counted). Nothing when /usr/bin/python3 has no psutil.
std::optional<double> PsutilScan(ScanPlacement placement) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const cpu_set_t set = OneCpu(placement.cpu);
    SetAffinity(0, set);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl("/usr/bin/python3", "python3", PRIVHELPER_PSUTIL_SCAN, "5", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char text[256] = {};
  const ssize_t n = ReadAll(out[0], text, sizeof text - 1);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (pid < 0 || n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::strtod(text, nullptr);
}

// One scan figure of each side: the median of a few scans, since one scan takes
// milliseconds and this machine's noise comes in bursts of that length. The order
// alternates, since whichever runs second finds the kernel's /proc caches warm. The
// daemon's scans go over one connection, as a monitor polling the daemon keeps its
// own; the round's first scan on it is also given apart (`first_through_daemon`).
void ScanRound(const std::string& path, pid_t daemon, const std::vector<int>& pids, int round,
               std::optional<double>& through_daemon, double& in_process,
               std::optional<double>* psutil = nullptr, double* first_through_daemon = nullptr,
               std::pair<double, double>* cpu = nullptr) {
  constexpr int kScans = 5;
  const ScanPlacement placement = PlacementFor(round);
  std::vector<double> by_daemon, here, daemon_cpu, here_cpu;
  double used = 0;
  through_daemon.reset();
  UniqueFd connection = ScanConnection(path);
  if (!connection) return;
  if (psutil != nullptr && round % 2 == 0) *psutil = PsutilScan(placement);
  for (int i = 0; i < kScans; ++i) {
    if (i % 2 == 0) {
      here.push_back(InProcessScan(pids, placement, &used));
      here_cpu.push_back(used);
    }
    const auto seconds = DaemonScan(connection.get(), daemon, pids, placement, &used);
    if (!seconds) return;
    by_daemon.push_back(*seconds);
    daemon_cpu.push_back(used);
    if (i % 2 == 1) {
      here.push_back(InProcessScan(pids, placement, &used));
      here_cpu.push_back(used);
    }
  }
  if (cpu != nullptr) *cpu = {Median(here_cpu), Median(daemon_cpu)};
  if (psutil != nullptr && round % 2 == 1) *psutil = PsutilScan(placement);
  if (first_through_daemon != nullptr) *first_through_daemon = by_daemon.front();
  through_daemon = Median(by_daemon);
  in_process = Median(here);
}

// Sleeping children that make the process table larger for the scan figures; they end
// with the harness, however it ends.
std::vector<pid_t> StartSleepers(int count) {
  std::vector<pid_t> children;
  const pid_t parent = ::getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t child = ::fork();
    if (child < 0) break;
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    children.push_back(child);
  }
  return children;
}

void StopSleepers(const std::vector<pid_t>& children) {
  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
}

// Wall seconds of a command run to its end, its output thrown away.
double TimeCommand(const std::vector<std::string>& argv, int* status_out = nullptr) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(argv);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (status_out) *status_out = status;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds a command used to its end (its rusage), its output thrown away; -1 when
// it failed.
double CommandCpuSeconds(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// The live view's cost: `privhelperctl top -b` and the daemon together, CPU seconds.
// The daemon's figure includes the connection thread, which has ended by then.
double CtlTopCpuSeconds(const std::string& socket, pid_t daemon, int frames, double delay,
                        double* client = nullptr) {
  const double before = CpuSeconds(daemon);
  const double ctl = CommandCpuSeconds({PRIVHELPER_CTL, "--socket", socket, "top", "-b", "-d", std::to_string(delay),
                                        "-n", std::to_string(frames)});
  if (ctl < 0) return -1;
  if (client != nullptr) *client = ctl;
  return ctl + CpuSeconds(daemon) - before;
}

double ProcpsTopCpuSeconds(int frames, double delay) {
  return CommandCpuSeconds({"/usr/bin/top", "-b", "-d", std::to_string(delay), "-n", std::to_string(frames)});
}

// The first line a command prints.
std::string FirstLine(const std::string& command) {
  std::string line;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    if (std::fgets(buffer, sizeof buffer, p) != nullptr) line = buffer;
    ::pclose(p);
  }
  return line.substr(0, line.find_first_of("\n "));
}

// htop on a terminal of tmux's for frames * delay seconds: its CPU seconds; -1 without
// htop or tmux.
double HtopCpuSeconds(int frames, double delay) {
  if (::access("/usr/bin/htop", X_OK) != 0 || ::access("/usr/bin/tmux", X_OK) != 0) return -1;
  const std::string session = "privhelper-compare-" + std::to_string(::getpid());
  const std::string tenths = std::to_string(std::max(1, static_cast<int>(delay * 10 + 0.5)));
  if (CommandCpuSeconds({"/usr/bin/tmux", "new-session", "-d", "-s", session, "-x", "200", "-y", "50",
                         "/usr/bin/htop -d " + tenths}) < 0) {
    return -1;
  }
  const int pane = std::atoi(FirstLine("/usr/bin/tmux list-panes -t " + session + " -F '#{pane_pid}'").c_str());
  // The pane's shell may have started htop as its child rather than become it.
  int htop = pane;
  if (pane > 0 && FirstLine("cat /proc/" + std::to_string(pane) + "/comm") != "htop") {
    htop = std::atoi(FirstLine("cat /proc/" + std::to_string(pane) + "/task/" + std::to_string(pane) + "/children").c_str());
  }
  double used = -1;
  if (htop > 0) {
    const double before = CpuSeconds(htop);
    std::this_thread::sleep_for(std::chrono::duration<double>(frames * delay));
    used = CpuSeconds(htop) - before;
  }
  (void)CommandCpuSeconds({"/usr/bin/tmux", "kill-session", "-t", session});
  return used;
}

// Microseconds from connect to the first reply, `clients` connecting anew at once for
// `seconds`, each connection one no-op and closed; `rate` gets the connections per
// second of all together.
double ConnectReplyUs(const std::string& path, int clients, double seconds, double& rate) {
  const auto request = Encode(1, 0, kNoop);
  std::atomic<bool> go{false}, stop{false}, failed{false};
  std::atomic<long> total{0};
  std::atomic<long long> ns{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<std::uint8_t> body;
      while (!go.load()) std::this_thread::yield();
      long n = 0;
      long long spent = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const auto start = Clock::now();
        UniqueFd fd = ConnectTo(path);
        if (!fd || !RoundTrip(fd.get(), request, body)) {
          failed = true;
          break;
        }
        spent += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        ++n;
      }
      total += n;
      ns += spent;
    });
  }
  const double ran = RunFor(threads, go, stop, seconds);
  if (failed || total.load() == 0) return -1;
  rate = static_cast<double>(total.load()) / ran;
  return static_cast<double>(ns.load()) / 1e3 / static_cast<double>(total.load());
}

// kB of resident memory the daemon gains per connected, idle peer.
std::optional<double> RssPerPeerKiB(const std::string& path, pid_t daemon, int peers, long* idle_kib) {
  // Idle: the daemon gives back what its connections freed a second after the last.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  *idle_kib = RssKiB(daemon);
  std::vector<UniqueFd> fds;
  const auto request = Encode(1, 0, kNoop);
  std::vector<std::uint8_t> body;
  for (int i = 0; i < peers; ++i) {
    fds.push_back(ConnectTo(path));
    if (!fds.back() || !RoundTrip(fds.back().get(), request, body)) return std::nullopt;
  }
  const long loaded = RssKiB(daemon);
  return static_cast<double>(loaded - *idle_kib) / peers;
}

void StopDaemon(pid_t pid, const Options& options) {
  if (options.daemon_prefix.empty()) return Stop(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// ---- report ---------------------------------------------------------------------

struct Row {
  std::string figure, unit;
  std::vector<double> reference, daemon;
  bool higher_is_better = false;  // ratios are always daemon over reference in time terms
  std::string target;
  std::string note;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void Print(const std::vector<Row>& rows) {
  std::printf("\n%-44s %14s %14s %26s  %s\n", "figure", "reference", "daemon", "ratio median (min-max)",
              "target");
  for (const Row& r : rows) {
    if (!r.note.empty()) {
      std::printf("%-44s %14s %14s %26s  %s\n", r.figure.c_str(), "-", "-", r.note.c_str(), r.target.c_str());
      continue;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < r.reference.size() && i < r.daemon.size(); ++i) {
      if (r.reference[i] > 0) ratios.push_back(r.daemon[i] / r.reference[i]);
    }
    char ratio[64];
    if (ratios.empty()) {
      std::snprintf(ratio, sizeof ratio, "n/a");
    } else {
      std::snprintf(ratio, sizeof ratio, "%.2fx (%.2f-%.2f)", Median(ratios),
                    *std::min_element(ratios.begin(), ratios.end()),
                    *std::max_element(ratios.begin(), ratios.end()));
    }
    char ref[32], dae[32];
    std::snprintf(ref, sizeof ref, "%.1f %s", Median(r.reference), r.unit.c_str());
    std::snprintf(dae, sizeof dae, "%.1f %s", Median(r.daemon), r.unit.c_str());
    std::printf("%-44s %14s %14s %26s  %s\n", r.figure.c_str(), r.reference.empty() ? "-" : ref, dae,
                ratio, r.target.c_str());
  }
}

std::string SelfPath() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--serve-echo" && i + 1 < argc) ServeEcho(argv[++i]);
    if (a == "--serve-dbus" && i + 1 < argc) ServeDbus(argv[++i]);
    if (a == "--rounds" && i + 1 < argc) options.rounds = std::atoi(argv[++i]);
    else if (a == "--seconds" && i + 1 < argc) options.seconds = std::atof(argv[++i]);
    else if (a == "--quick") options.quick = true;
    else if (a == "--cpu-per-request" && i + 1 < argc) options.cpu_per_request = std::atoi(argv[++i]);
    else if (a == "--scan-only") options.scan_only = true;
    else if (a == "--free-only") options.free_only = true;
    else if (a == "--pinned-only") options.pinned_only = true;
    else if (a == "--connect-only" && i + 1 < argc) options.connect_only = std::atoi(argv[++i]);
    else if (a == "--round-trips" && i + 1 < argc) options.round_trips = std::atoi(argv[++i]);
    else if (a == "--peers-only" && i + 1 < argc) options.peers_only = std::atoi(argv[++i]);
    else if (a == "--view-only") options.view_only = true;
    else if (a == "--extra-processes" && i + 1 < argc) options.extra_processes = std::atoi(argv[++i]);
    else if (a == "--echo-nice" && i + 1 < argc) options.echo_nice = std::atoi(argv[++i]);
    else if (a == "--daemon-prefix" && i + 1 < argc) {
      std::istringstream words(argv[++i]);
      for (std::string w; words >> w;) options.daemon_prefix.push_back(w);
    }
    else {
      std::fprintf(stderr, "usage: privhelper_compare [--rounds N] [--seconds S] [--quick] [--cpu-per-request PEERS]"
                           " [--scan-only] [--free-only] [--pinned-only] [--round-trips N] [--connect-only N] [--peers-only N] [--view-only] [--extra-processes N] [--echo-nice N] [--daemon-prefix CMD]\n");
      return 2;
    }
  }
  if (options.quick) {
    options.rounds = 1;
    options.seconds = 0.2;
    options.round_trips = 200;
    options.idle_peers = 50;
    options.view_frames = 2;
    options.view_delay = 0.1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{8192, 8192};
  ::setrlimit(RLIMIT_NOFILE, &files);  // the daemon inherits it: 1,000 peers need the room
  struct Sleepers {
    std::vector<pid_t> children;
    ~Sleepers() { StopSleepers(children); }
  } sleepers{StartSleepers(options.extra_processes)};
  if (static_cast<int>(sleepers.children.size()) != options.extra_processes) {
    std::fprintf(stderr, "compare: started %zu of %d extra processes\n", sleepers.children.size(),
                 options.extra_processes);
    return 1;
  }

  char scratch_template[] = "/tmp/privhelper-compare-XXXXXX";
  const char* scratch = ::mkdtemp(scratch_template);
  if (scratch == nullptr) return 1;
  const std::string dir(scratch);
  const std::string echo_path = dir + "/echo.sock";
  const std::string bus_path = dir + "/bus.sock";
  const std::string bus_address = "unix:path=" + bus_path;
  const std::string daemon_path(settings::SocketPath);
  const std::string self = SelfPath();

  ::mkdir(std::string(settings::SocketDir).c_str(), 0755);
  ::unlink(daemon_path.c_str());
  std::vector<std::string> daemon_argv = options.daemon_prefix;
  daemon_argv.push_back(PRIVHELPER_COMPARE_DAEMON);
  const pid_t daemon = Spawn(daemon_argv);
  const pid_t echo = Spawn({self, "--serve-echo", echo_path});
  const std::string bus_config = dir + "/bus.conf";
  {
    FILE* f = std::fopen(bus_config.c_str(), "w");
    std::fprintf(f,
                 "<busconfig><type>session</type><listen>%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                 "</policy></busconfig>\n",
                 bus_address.c_str());
    std::fclose(f);
  }
  const pid_t bus = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + bus_config, "--nofork"});
  if (!AwaitServer(daemon_path, options.daemon_prefix.empty() ? 10 : 60) || !AwaitServer(echo_path)) {
    std::fprintf(stderr, "compare: the daemon or the echo server did not start (run as root)\n");
    StopDaemon(daemon, options);
    Stop(echo);
    Stop(bus);
    return 1;
  }
  // Before any figure: what the daemon holds once started, nothing asked yet but the
  // round trip that found it up.
  const long fresh_kib = RssKiB(daemon);
  pid_t bus_server = -1;
  // Every mode ends here: the servers stopped, the scratch directory removed.
  const auto finish = [&] {
    Stop(bus_server);
    Stop(bus);
    Stop(echo);
    StopDaemon(daemon, options);
    ::unlink(echo_path.c_str());
    ::unlink(bus_path.c_str());
    ::unlink(bus_config.c_str());
    ::rmdir(dir.c_str());
    return 0;
  };
  for (int i = 0; i < 200 && ::access(bus_path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  bus_server = Spawn({self, "--serve-dbus", bus_address});

  Row rt_pinned{"no-op round trip, 1 peer, pinned to one CPU", "us"};
  Row rt_free{"no-op round trip, 1 peer, free placement", "us"};
  Row dbus_pinned{"D-Bus call (reference) vs daemon, pinned", "us"};
  Row dbus_free{"D-Bus call (reference) vs daemon, free", "us"};
  if (options.cpu_per_request > 0) {
    // What one request costs each server in CPU time, for profiling the gap. The daemon
    // runs its threads at nice -5; each server is also measured at the other's nice, to
    // tell the cost of the scheduling that nice value brings from the cost of our code.
    struct Setup {
      const char* name;
      std::string path;
      pid_t pid;
      int nice;
    };
    const std::vector<Setup> setups = {{"echo", echo_path, echo, 0},
                                       {"echo", echo_path, echo, -5},
                                       {"daemon", daemon_path, daemon, -5},
                                       {"daemon", daemon_path, daemon, 0}};
    for (int round = 0; round < options.rounds; ++round) {
      for (const Setup& setup : setups) {
        const double before = CpuSeconds(setup.pid);
        const double rate = Throughput(setup.path, options.cpu_per_request, options.seconds,
                                       [&] { ReniceAll(setup.pid, setup.nice); });
        const double used = CpuSeconds(setup.pid) - before;
        std::printf("%-7s nice %2d, %2d peers: %8.0f requests/s, %6.2f us CPU per request\n",
                    setup.name, setup.nice, options.cpu_per_request, rate,
                    used * 1e6 / (rate * options.seconds));
      }
    }
    return finish();
  }
  if (options.scan_only) {
    const std::vector<int> pids = ListPids();
    std::printf("daemon pid %d, %zu processes\n", daemon, pids.size());
    for (int round = 0; round < options.rounds; ++round) {
      std::optional<double> through_daemon, psutil;
      double reference = 0, first = 0;
      std::pair<double, double> cpu;
      ScanRound(daemon_path, daemon, pids, round, through_daemon, reference, &psutil, &first, &cpu);
      if (!through_daemon) break;
      std::printf("scan on cpu %d: in-process %.2f ms, daemon %.2f ms, %.2fx (first on its connection %.2fx);"
                  " CPU time: reader %.2f ms, daemon %.2f ms, %.2fx",
                  PlacementFor(round).cpu, reference * 1000, *through_daemon * 1000, *through_daemon / reference,
                  first / reference, cpu.first * 1000, cpu.second * 1000, cpu.second / cpu.first);
      if (psutil) std::printf("; psutil %.2f ms, daemon/psutil %.2fx", *psutil * 1000, *through_daemon / *psutil);
      std::printf("\n");
    }
    return finish();
  }
  // The three live views' CPU seconds over the same frames, in an order that turns by
  // round: procps top, privhelperctl top with the daemon, htop (-1 when missing).
  double view_client = 0;  // privhelperctl's part of the last figure
  const auto view_round = [&](int round) {
    std::array<double, 3> used{-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
      switch ((k + round) % 3) {
        case 0: used[0] = ProcpsTopCpuSeconds(options.view_frames + 1, options.view_delay); break;
        case 1: used[1] = CtlTopCpuSeconds(daemon_path, daemon, options.view_frames, options.view_delay, &view_client); break;
        default: used[2] = HtopCpuSeconds(options.view_frames, options.view_delay); break;
      }
    }
    return used;
  };
  if (options.view_only) {
    std::printf("daemon pid %d, %zu processes, %d frames %.1f s apart\n", daemon, ListPids().size(),
                options.view_frames, options.view_delay);
    for (int round = 0; round < options.rounds; ++round) {
      const std::array<double, 3> used = view_round(round);
      std::printf("round %d: CPU top %.0f ms, privhelperctl top and daemon %.0f ms (privhelperctl %.0f ms), "
                  "htop %.0f ms: %.2fx top, %.2fx htop\n",
                  round, used[0] * 1000, used[1] * 1000, view_client * 1000, used[2] * 1000, used[1] / used[0],
                  used[1] / used[2]);
      std::fflush(stdout);
    }
    return finish();
  }
  if (options.peers_only > 0) {
    const std::function<void()> renice = [&] {
      if (options.echo_nice != 0) ReniceAll(echo, options.echo_nice);
    };
    std::printf("daemon pid %d, echo pid %d\n", daemon, echo);
    const Pair pair{{echo_path, daemon_path}, {echo, daemon}, {renice, nullptr}};
    for (int round = 0; round < options.rounds; ++round) {
      std::array<double, 2> rate = PairThroughput(pair, options.peers_only, options.seconds);
      for (double& r : rate) r /= 1000;
      std::printf("round %d: %d peers echo %.1f k/s, daemon %.1f k/s, %.2fx\n", round, options.peers_only,
                  rate[0], rate[1], rate[1] / rate[0]);
      std::fflush(stdout);
    }
    return finish();
  }
  if (options.connect_only > 0) {
    std::printf("daemon pid %d, echo pid %d\n", daemon, echo);
    for (int round = 0; round < options.rounds; ++round) {
      const std::array<double, 2> us = InTurn([&](int side) {
        double rate = 0;
        return ConnectReplyUs(side == 0 ? echo_path : daemon_path, options.connect_only, options.seconds / kSlices,
                              rate);
      });
      std::printf("round %d: connect + first reply, %d clients: echo %.1f us, daemon %.1f us, %.2fx\n", round,
                  options.connect_only, us[0], us[1], us[1] / us[0]);
      std::fflush(stdout);
    }
    return finish();
  }
  if (options.pinned_only) {
    const std::function<void()> renice = [&] {
      if (options.echo_nice != 0) ReniceAll(echo, options.echo_nice);
    };
    std::printf("daemon pid %d, echo pid %d\n", daemon, echo);
    const Pair pair{{echo_path, daemon_path}, {echo, daemon}, {renice, nullptr}};
    for (int round = 0; round < options.rounds; ++round) {
      const std::array<double, 2> rt = PairLatencyUs(pair, true, options.round_trips);
      std::printf("round %d: pinned round trip echo %.2f us, daemon %.2f us, %.2fx\n", round, rt[0], rt[1],
                  rt[1] / rt[0]);
      std::fflush(stdout);
    }
    return finish();
  }
  if (options.free_only) {
    const std::function<void()> renice = [&] {
      if (options.echo_nice != 0) ReniceAll(echo, options.echo_nice);
    };
    std::printf("daemon pid %d, echo pid %d\n", daemon, echo);
    const Pair pair{{echo_path, daemon_path}, {echo, daemon}, {renice, nullptr}};
    for (int round = 0; round < options.rounds; ++round) {
      const std::array<double, 2> rt = PairLatencyUs(pair, false, options.round_trips);
      std::array<double, 2> rate = PairThroughput(pair, 1, options.seconds);
      for (double& r : rate) r /= 1000;
      std::printf("round %d: round trip echo %.1f us, daemon %.1f us, %.2fx; 1 peer echo %.1f k/s, "
                  "daemon %.1f k/s, %.2fx\n",
                  round, rt[0], rt[1], rt[1] / rt[0], rate[0], rate[1], rate[1] / rate[0]);
      std::fflush(stdout);
    }
    return finish();
  }
  std::vector<Row> tput;
  for (int peers : {1, 4, 16, 64}) tput.push_back(Row{"requests/s, " + std::to_string(peers) + " peers (echo/daemon)", "k/s"});
  Row scan{"process-table scan (in-process read = ref)", "ms"};
  Row psutil_row{"scan: psutil process_iter (ref) vs daemon", "ms"};
  Row ps_row{"privhelperctl ps vs ps -e -o ...", "ms"};
  Row connect1{"connect + first reply, 1 client", "us"};
  Row connect16{"connect + first reply, 16 clients at once", "us"};
  Row connections16{"fresh connections/s, 16 clients (echo/daemon)", "k/s"};
  Row view_top{"view CPU: privhelperctl top+daemon vs top", "ms"};
  Row view_htop{"view CPU: privhelperctl top+daemon vs htop", "ms"};
  connect1.target = connect16.target = "<= 1.50x";
  connections16.target = ">= 0.67x";
  view_top.target = "<= 0.70x";
  view_htop.target = "<= 0.50x";
  rt_pinned.target = "<= 1.00x";
  rt_free.target = "<= 1.00x";
  dbus_pinned.target = "< 1 (faster than D-Bus)";
  dbus_free.target = "< 1";
  for (auto& r : tput) r.target = ">= 0.90x";
  scan.target = "<= 1.00x";
  psutil_row.target = "<= 0.67x (1.5x faster)";
  ps_row.target = "<= 0.80x";

  // Linux keeps nice per thread and the echo server starts a thread per connection.
  const std::function<void()> renice_echo = [&] {
    if (options.echo_nice != 0) ReniceAll(echo, options.echo_nice);
  };
  const std::vector<int> pids = ListPids();
  bool scan_available = true;
  int ctl_status = 0;
  for (int round = 0; round < options.rounds; ++round) {
    // The echo server and the daemon in slices taken in turn, so both meet the same load.
    const Pair pair{{echo_path, daemon_path}, {echo, daemon}, {renice_echo, nullptr}};
    const auto in_turn = [](Row& row, const std::array<double, 2>& figures) {
      row.reference.push_back(figures[0]);
      row.daemon.push_back(figures[1]);
    };
    in_turn(rt_pinned, PairLatencyUs(pair, true, options.round_trips));
    in_turn(rt_free, PairLatencyUs(pair, false, options.round_trips));
    dbus_pinned.reference.push_back(DbusLatencyUs(bus_address, bus, bus_server, true, options.round_trips));
    dbus_pinned.daemon.push_back(rt_pinned.daemon.back());
    dbus_free.reference.push_back(DbusLatencyUs(bus_address, bus, bus_server, false, options.round_trips));
    dbus_free.daemon.push_back(rt_free.daemon.back());
    std::size_t k = 0;
    for (int peers : {1, 4, 16, 64}) {
      // Throughput: higher is better, so the ratio is daemon over echo directly.
      std::array<double, 2> rates = PairThroughput(pair, peers, options.seconds);
      for (double& rate : rates) rate /= 1000;
      in_turn(tput[k], rates);
      ++k;
    }
    if (scan_available) {
      std::optional<double> through_daemon, psutil;
      double in_process = 0;
      ScanRound(daemon_path, daemon, pids, round, through_daemon, in_process, &psutil);
      if (!through_daemon) {
        scan_available = false;
      } else {
        scan.reference.push_back(in_process * 1000);
        scan.daemon.push_back(*through_daemon * 1000);
        if (psutil) {
          psutil_row.reference.push_back(*psutil * 1000);
          psutil_row.daemon.push_back(*through_daemon * 1000);
        }
      }
    }
    ps_row.reference.push_back(TimeCommand({"/usr/bin/ps", "-e", "-o", "pid,ppid,user,ni,rss,vsz,comm"}) * 1000);
    ps_row.daemon.push_back(
        TimeCommand({PRIVHELPER_CTL, "--socket", daemon_path, "ps"}, &ctl_status) * 1000);
    for (int clients : {1, 16}) {
      std::array<double, 2> rates{0, 0};
      const std::array<double, 2> us = InTurn([&](int side) {
        double rate = 0;
        const double figure = ConnectReplyUs(pair.path[side], clients, options.seconds / kSlices, rate);
        rates[side] += rate / kSlices / 1000;
        return figure;
      });
      in_turn(clients == 1 ? connect1 : connect16, us);
      if (clients == 16) in_turn(connections16, rates);
    }
    const std::array<double, 3> used = view_round(round);
    if (used[0] > 0 && used[1] > 0) {
      view_top.reference.push_back(used[0] * 1000);
      view_top.daemon.push_back(used[1] * 1000);
    }
    if (used[2] > 0 && used[1] > 0) {
      view_htop.reference.push_back(used[2] * 1000);
      view_htop.daemon.push_back(used[1] * 1000);
    }
  }
  if (view_top.daemon.empty()) view_top.note = "privhelperctl top or top failed";
  if (view_htop.daemon.empty()) view_htop.note = "no htop or tmux (scripts/bootstrap.sh)";
  if (!scan_available) scan.note = psutil_row.note = "not yet (no pidinfo)";
  else if (psutil_row.reference.empty()) psutil_row.note = "no psutil (scripts/bootstrap.sh)";
  if (!WIFEXITED(ctl_status) || WEXITSTATUS(ctl_status) != 0) ps_row.note = "not yet (no ps)";

  long idle_kib = 0;
  const auto per_peer = RssPerPeerKiB(daemon_path, daemon, options.idle_peers, &idle_kib);

  std::vector<Row> rows{rt_pinned, rt_free, dbus_pinned, dbus_free};
  rows.insert(rows.end(), tput.begin(), tput.end());
  rows.push_back(scan);
  rows.push_back(psutil_row);
  rows.push_back(ps_row);
  rows.insert(rows.end(), {connect1, connect16, connections16, view_top, view_htop});
  if (options.echo_nice != 0) std::printf("\n(echo server at nice %d)", options.echo_nice);
  Print(rows);
  std::printf("%-44s %14s %14ld kB\n", "resident memory, daemon just started", "", fresh_kib);
  std::printf("%-44s %14s %14ld kB\n", "resident memory, idle 2 s after the figures", "", idle_kib);
  if (per_peer) {
    std::printf("%-44s %14s %14.1f kB  target <= 32 KiB per peer\n",
                ("resident memory per idle peer (" + std::to_string(options.idle_peers) + " peers)").c_str(), "",
                *per_peer);
  } else {
    std::printf("resident memory per idle peer: the peers could not all connect\n");
  }
  std::printf("(%d rounds; time figures: ratio = daemon / reference, lower is better; requests/s: ratio ="
              " daemon / echo, higher is better)\n",
              options.rounds);

  return finish();
}
