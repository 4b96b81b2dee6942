// What a flood of refused connections costs the daemon and an admitted client.
// Run as root: starts the daemon, forks attackers that drop to uid/gid 65534 and loop
// connect/close on its socket, and meanwhile times an admitted client's round trips.
//
//   privhelper_flood [--attackers N] [--seconds S] [--daemon PATH]
//
// --daemon runs another build of the same daemon (same settings), e.g. an older commit.
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/daemon_connection.h"
#include "platform/linux/sys.h"
#include "privhelper_settings.h"

namespace {

using namespace privhelper;
using Clock = std::chrono::steady_clock;

// Signal 0 delivers nothing under POSIX, so this request can be repeated at will, and the time
// measured is that of carrying and answering it.
const Dictionary kKill{{"kill", ""}, {"pid", 0}, {"signal", 0}};

// Threads, virtual and resident size (kB) of a process, from its status file.
struct Status {
  long threads = 0;
  long vm_kb = 0;
  long rss_kb = 0;
};

Status ReadStatus(pid_t pid) {
  Status status;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Lines whose second word is not a number, such as the process state, are skipped here.
    if (!(fields >> key >> value)) continue;
    if (key == "Threads:") status.threads = value;
    if (key == "VmSize:") status.vm_kb = value;
    if (key == "VmRSS:") status.rss_kb = value;
  }
  return status;
}

// User plus system CPU of a process in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or ")", so only the last ")"
  // marks where the plain, space-separated fields begin.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 14 and 15 (utime, stime); the text after ")" starts at field 3.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    // With 100 ticks per second, a utime of 150 and an stime of 50 add up to 200 ticks, returned
    // as 2.0 seconds.
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Loops connect/close as uid and gid 65534 until `seconds` have passed; writes the
// number of connections made to `report`.
[[noreturn]] void Attack(const std::string& socket_path, double seconds, int report) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  sockaddr_un address;
  if (!privhelper::MakeUnixAddress(socket_path, address)) ::_exit(2);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  long made = 0;
  while (Clock::now() < end) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) ++made;
    ::close(fd);
  }
  (void)!::write(report, &made, sizeof(made));
  ::_exit(0);
}

struct Latencies {
  std::vector<double> ms;
  int lost = 0;
  // Sorts the samples in place and takes the upper middle one: 4, 1, 3, 2 become 1, 2, 3, 4 and
  // index 2 gives 3. Worst() scans all samples and does not depend on this order.
  double Median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
  double Worst() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Round trips of `client` until `until`, at least `minimum` of them.
Latencies RoundTrips(client::DaemonConnection& client, Clock::time_point until, int minimum) {
  Latencies out;
  Dictionary reply;
  while (Clock::now() < until || static_cast<int>(out.ms.size()) < minimum) {
    const auto start = Clock::now();
    if (client.Call(kKill, std::chrono::seconds(10), reply) != client::AwaitStatus::kReply) {
      ++out.lost;
      break;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

// Fresh connections, each with one round trip (what a command-line client pays), until
// `until`, at least `minimum` of them.
Latencies Connections(const std::string& socket_path, Clock::time_point until, int minimum) {
  Latencies out;
  Dictionary reply;
  std::string error;
  while (Clock::now() < until || static_cast<int>(out.ms.size()) < minimum) {
    const auto start = Clock::now();
    auto client = client::DaemonConnection::Connect(socket_path, error);
    if (!client || client->Call(kKill, std::chrono::seconds(10), reply) != client::AwaitStatus::kReply) {
      ++out.lost;
      continue;
    }
    out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int attackers = 2;
  double seconds = 5;
  std::string daemon = PRIVHELPER_FLOOD_DAEMON;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--attackers") attackers = std::atoi(argv[i + 1]);
    else if (option == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (option == "--daemon") daemon = argv[i + 1];
  }
  const std::string socket_path(settings::SocketPath);
  if (!privhelper::EnsureRootOnlyDirectory(std::string(settings::SocketDir))) {
    std::fprintf(stderr, "cannot make the socket directory (run as root)\n");
    return 1;
  }
  ::unlink(socket_path.c_str());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(daemon.c_str(), daemon.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::unique_ptr<client::DaemonConnection> client;
  std::string error;
  for (int i = 0; i < 500 && !client; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    client = client::DaemonConnection::Connect(socket_path, error);
  }
  Dictionary reply;
  if (!client || client->Call(kKill, std::chrono::seconds(5), reply) != client::AwaitStatus::kReply) {
    std::fprintf(stderr, "the daemon did not come up or refused this program\n");
    ::kill(pid, SIGKILL);
    return 1;
  }
  Latencies idle = RoundTrips(*client, Clock::now() + std::chrono::seconds(1), 200);
  Latencies idle_connect = Connections(socket_path, Clock::now() + std::chrono::seconds(1), 100);

  std::atomic<bool> watching{true};
  Status peak;
  std::thread watcher([&] {
    while (watching.load()) {
      const Status now = ReadStatus(pid);
      peak.threads = std::max(peak.threads, now.threads);
      peak.vm_kb = std::max(peak.vm_kb, now.vm_kb);
      peak.rss_kb = std::max(peak.rss_kb, now.rss_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int reports[2];
  if (::pipe(reports) != 0) return 1;
  const double cpu_before = CpuSeconds(pid);
  std::vector<pid_t> children;
  for (int i = 0; i < attackers; ++i) {
    const pid_t child = ::fork();
    if (child == 0) Attack(socket_path, seconds, reports[1]);
    children.push_back(child);
  }
  ::close(reports[1]);
  const auto flood_end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Latencies flood_connect;
  std::thread connector([&] { flood_connect = Connections(socket_path, flood_end, 1); });
  Latencies flood = RoundTrips(*client, flood_end, 1);
  connector.join();
  long connections = 0;
  double attacker_cpu = 0;
  for (pid_t child : children) {
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    attacker_cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  long made = 0;
  while (::read(reports[0], &made, sizeof(made)) == static_cast<ssize_t>(sizeof(made))) connections += made;
  // The daemon's CPU includes finishing what the flood left behind.
  privhelper::Deadline settle = Clock::now() + std::chrono::seconds(30);
  while (ReadStatus(pid).threads > 2 && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double daemon_cpu = CpuSeconds(pid) - cpu_before;
  watching = false;
  watcher.join();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  std::printf("attackers %d x %.1f s: %ld connections, attackers' CPU %.2f s\n", attackers, seconds,
              connections, attacker_cpu);
  std::printf("daemon: CPU %.2f s, peak threads %ld, peak virtual %.1f MB, peak resident %.1f MB\n",
              daemon_cpu, peak.threads, static_cast<double>(peak.vm_kb) / 1024,
              static_cast<double>(peak.rss_kb) / 1024);
  std::printf("admitted client idle:  %zu round trips, median %.3f ms, worst %.3f ms\n",
              idle.ms.size(), idle.Median(), idle.Worst());
  std::printf("admitted client flood: %zu round trips, median %.3f ms, worst %.3f ms, lost %d\n",
              flood.ms.size(), flood.Median(), flood.Worst(), flood.lost);
  std::printf("new connection + 1 round trip idle:  %zu, median %.3f ms, worst %.3f ms\n",
              idle_connect.ms.size(), idle_connect.Median(), idle_connect.Worst());
  std::printf("new connection + 1 round trip flood: %zu, median %.3f ms, worst %.3f ms, lost %d\n",
              flood_connect.ms.size(), flood_connect.Median(), flood_connect.Worst(),
              flood_connect.lost);
  return flood.lost == 0 && flood_connect.lost == 0 ? 0 : 1;
}
