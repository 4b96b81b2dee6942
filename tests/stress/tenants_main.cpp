// Hostile tenants: unprivileged users admitted by policy files attack the daemon while
// root's client and a second, honest user are timed. One user, granted the read
// commands only, keeps slow readers of large "pidfiles" replies, takes as many
// connections as it can get, sends the largest request frames there are and leaves
// connections idle after a scan each; uid 65534, admitted by a sha256 clause, keeps
// the pending admissions busy from a large executable it touches before every round
// and connects from a sparse 8 GiB one. Root's privhelperctl ("name 1" and "ps") and
// the honest user's client must each be answered within the bound throughout, and the
// daemon's memory and descriptors must stay within theirs.
//
// Run as root by tests/stress/tenants.sh, which makes the users and the directory of
// programs they run:
//   privhelper_tenants --work DIR --hostile USER --honest USER --pending-digest HEX
//                      [--seconds N] [--bound-ms N] [--max-rss-mib N] [--max-fds N]
// The same program, copied into DIR, plays each user (--role ...). Exit 0 when every
// check held, 1 when one did not, 2 when the stage could not be set up.

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <privhelper/client.h>

#include "e2e/daemon_fixture.h"
#include "privhelper_settings.h"
#include "stress/daemon_usage.h"
#include "transport/frame_io.h"
#include "transport/socket.h"

namespace privhelper::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  std::string role;
  std::string socket = std::string(settings::SocketPath);
  std::string work;
  std::string hostile;
  std::string honest;
  std::string pending_digest;
  int seconds = 40;
  long bound_ms = 2000;
  // Requests are bounded (1 MiB, about 1.3 MiB decoded): the replies in flight, the
  // slow readers' among them, are most of it.
  long max_rss_mib = 160;
  // Every connection, the kept-descriptor budget, and the daemon's own.
  long max_fds = settings::MaxConnections + 6144 + 128;
};

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Figures a role reports, one "key value" per line on its standard output.
class Figures {
 public:
  void Add(const std::string& key, long amount = 1) {
    std::lock_guard hold(lock_);
    values_[key] += amount;
  }
  void Max(const std::string& key, long value) {
    std::lock_guard hold(lock_);
    values_[key] = std::max(values_[key], value);
  }
  void Print() {
    std::lock_guard hold(lock_);
    for (const auto& [key, value] : values_) std::printf("%s %ld\n", key.c_str(), value);
    std::fflush(stdout);
  }

 private:
  std::mutex lock_;
  std::map<std::string, long> values_;
};

bool SendRequest(int fd, std::uint64_t id, Dictionary body) {
  wire::Frame frame;
  frame.id = id;
  frame.body = std::move(body);
  return wire::WriteFrame(fd, frame);
}

// One reply to request 1 within `within`: false when the daemon closed the connection.
bool Answered(int fd, std::chrono::milliseconds within) {
  wire::Frame frame;
  return wire::ReadFrame(fd, frame, Clock::now() + within, wire::kReplyLimits) == wire::ReadStatus::kFrame &&
         frame.reply_to == 1;
}

// A new connection that asked for pid 1's name and was answered; nothing when closed.
std::optional<UniqueFd> ServedConnection(const std::string& socket, std::chrono::milliseconds within) {
  UniqueFd fd = ConnectUnix(socket);
  if (!fd || !SendRequest(fd.get(), 1, {{"pidname", ""}, {"pid", 1}}) || !Answered(fd.get(), within)) {
    return std::nullopt;
  }
  return fd;
}

// ---- the hostile user ------------------------------------------------------------

// Descriptors of one file with a long path: a "pidfiles" reply about this process is
// large (4,000 paths of about 900 bytes, 3.6 MB).
bool OpenManyLongPaths(std::vector<UniqueFd>& held) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
  char dir_template[] = "/tmp/privhelper-tenant-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return false;
  fs::path path = dir_template;
  while (path.string().size() < 850) path /= std::string(100, 'd');
  std::error_code error;
  fs::create_directories(path, error);
  path /= "file";
  std::ofstream(path.string()) << "x";
  for (int i = 0; i < 4000; ++i) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    held.push_back(std::move(fd));
  }
  fs::remove_all(dir_template, error);  // the descriptors keep the file; the paths stay in the reply
  return true;
}

// Asks for its own open files and reads the reply 64 KiB every 2 s, so that each send
// of the daemon makes progress; when the daemon ends the connection, asks again.
std::atomic<long> g_slow_in_flight{0};  // replies begun and not yet ended, all readers

void SlowReader(const Options& options, Clock::time_point end, Figures& figures) {
  std::vector<char> buffer(64 * 1024);
  while (Clock::now() < end) {
    UniqueFd fd = ConnectUnix(options.socket);
    if (!fd || !SendRequest(fd.get(), 1, {{"pidfiles", ""}, {"pid", static_cast<std::int64_t>(::getpid())}})) {
      figures.Add("slow_not_connected");
      std::this_thread::sleep_for(500ms);
      continue;
    }
    long total = 0;
    bool ended = false;
    while (!ended && Clock::now() < end) {
      pollfd ready{fd.get(), POLLIN, 0};
      (void)::poll(&ready, 1, 2000);
      const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        figures.Add(total > 0 ? "slow_ended_midway" : "slow_ended_before_reply");
        ended = true;
      } else if (n > 0) {
        if (total == 0 && n >= 4) {
          figures.Add("slow_replies_started");
          figures.Max("slow_most_in_flight", ++g_slow_in_flight);
          const auto* length = reinterpret_cast<const std::uint8_t*>(buffer.data());
          figures.Max("slow_reply_length",
                      4 + static_cast<long>((std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                                            (std::uint32_t{length[2]} << 8) | length[3]));
        }
        total += n;
        figures.Add("slow_bytes_read", n);
        std::this_thread::sleep_until(std::min(end, Clock::now() + 2s));
      }
    }
    if (total > 0) --g_slow_in_flight;
    if (!ended) figures.Add("slow_held_to_the_end");
    if (ended) std::this_thread::sleep_until(std::min(end, Clock::now() + 1s));
  }
}

// A 16 MB request of 2.5 million nils and a 13.5 MB bin: under the reply's frame limit
// it would cost about 230 MB to decode; the daemon must refuse it at its length.
std::vector<std::uint8_t> LargestRequestFrame() {
  constexpr std::uint32_t kNils = 2'500'000;
  constexpr std::uint32_t kBin = 13'500'000;
  std::vector<std::uint8_t> body = {0x93, 0x01, 0x00, 0x82, 0xa1, 'n', 0xdd};
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(kNils >> shift));
  body.insert(body.end(), kNils, 0xc0);
  body.insert(body.end(), {0xa1, 'b', 0xc6});
  for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(kBin >> shift));
  body.insert(body.end(), kBin, 0x00);
  std::vector<std::uint8_t> frame;
  const auto length = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

void LargeFrames(const Options& options, const std::vector<std::uint8_t>& frame, Clock::time_point end,
                 Figures& figures) {
  while (Clock::now() < end) {
    UniqueFd fd = ConnectUnix(options.socket);
    if (!fd) {
      std::this_thread::sleep_for(200ms);
      continue;
    }
    while (Clock::now() < end) {
      figures.Add("large_frames_tried");
      if (!wire::SendBytes(fd.get(), frame.data(), frame.size())) break;
      figures.Add("large_frames_sent");
      // Whatever the daemon answers, drained.
      char sink[4096];
      while (::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
    }
    if (Clock::now() < end) figures.Add("large_frame_connections_ended");
    std::this_thread::sleep_for(200ms);
  }
}

void IdleAfterScan(const Options& options, Clock::time_point end, Figures& figures) {
  auto client = Client::Connect(ClientOptions{.socket_path = options.socket});
  if (!client) return figures.Add("scan_not_connected");
  if (client.value().ScanAll()) figures.Add("scans_then_idle");
  std::this_thread::sleep_until(end);
}

// As many connections as the daemon answers, held, and more asked for all along.
void Flood(const Options& options, Clock::time_point end, Figures& figures) {
  std::vector<UniqueFd> held;
  while (Clock::now() < end) {
    if (auto fd = ServedConnection(options.socket, 5s)) {
      held.push_back(std::move(*fd));
      figures.Max("flood_held_most", static_cast<long>(held.size()));
    } else {
      figures.Add("flood_refused");
      std::this_thread::sleep_for(20ms);
    }
  }
}

int Hostile(const Options& options) {
  Figures figures;
  std::vector<UniqueFd> files;
  if (!OpenManyLongPaths(files)) return 2;
  const std::vector<std::uint8_t> frame = LargestRequestFrame();
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { SlowReader(options, end, figures); });
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { LargeFrames(options, frame, end, figures); });
  for (int i = 0; i < 6; ++i) threads.emplace_back([&] { IdleAfterScan(options, end, figures); });
  // The flood comes last, so that it takes what the other attacks leave of the share.
  std::this_thread::sleep_for(1s);
  threads.emplace_back([&] { Flood(options, end, figures); });
  for (auto& thread : threads) thread.join();
  figures.Print();
  return 0;
}

// ---- uid 65534: pending admissions --------------------------------------------------

// From the large executable: touched before every round, so its digest is taken
// again, and six connections at once, more than one user's pending places.
int PendingLarge(const Options& options) {
  Figures figures;
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    if (::utimensat(AT_FDCWD, self, nullptr, 0) == 0) figures.Add("pending_touches");
    std::vector<std::thread> round;
    for (int i = 0; i < 6; ++i) {
      round.emplace_back([&] {
        const auto start = Clock::now();
        const bool served = ServedConnection(options.socket, 30s).has_value();
        figures.Add(served ? "pending_admitted" : "pending_refused");
        figures.Max("pending_longest_ms", static_cast<long>(MsSince(start)));
      });
    }
    for (auto& thread : round) thread.join();
  }
  figures.Print();
  return 0;
}

// From the sparse 8 GiB executable: each connection must be refused, and at once.
int PendingSparse(const Options& options) {
  Figures figures;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    figures.Add(ServedConnection(options.socket, 30s) ? "sparse_admitted" : "sparse_refused");
    figures.Max("sparse_longest_ms", static_cast<long>(MsSince(start)));
    std::this_thread::sleep_for(100ms);
  }
  figures.Print();
  return 0;
}

// ---- the honest user -------------------------------------------------------------

int Honest(const Options& options) {
  Figures figures;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto client = Client::Connect(ClientOptions{.socket_path = options.socket});
    const bool served = client && client.value().Name(1) && client.value().PidInfo(1);
    const long ms = static_cast<long>(MsSince(start));
    figures.Add("honest_requests");
    figures.Max("honest_longest_ms", ms);
    if (!served) figures.Add("honest_failed");
    if (ms > options.bound_ms) figures.Add("honest_late");
    std::this_thread::sleep_for(100ms);
  }
  figures.Print();
  return 0;
}

// ---- the stage, as root ------------------------------------------------------------

struct Account {
  uid_t uid;
  gid_t gid;
};

std::optional<Account> AccountOf(const std::string& name) {
  const passwd* entry = ::getpwnam(name.c_str());
  if (entry == nullptr) return std::nullopt;
  return Account{entry->pw_uid, entry->pw_gid};
}

// A role played by `account` from `program`, its figures read from a pipe.
struct Tenant {
  pid_t pid = -1;
  int output = -1;
  std::string figures;
};

Tenant StartTenant(const Options& options, const std::string& program, const std::string& role,
                   Account account) {
  std::vector<std::string> arguments = {program, "--role", role, "--socket", options.socket,
                                        "--seconds", std::to_string(options.seconds),
                                        "--bound-ms", std::to_string(options.bound_ms)};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int out[2];
  Tenant tenant;
  if (::pipe2(out, O_CLOEXEC) != 0) return tenant;
  std::fflush(nullptr);
  tenant.pid = ::fork();
  if (tenant.pid == 0) {
    // Only raw calls between fork and exec: this process has threads.
    ::dup2(out[1], STDOUT_FILENO);
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, account.gid, account.gid, account.gid) != 0 ||
        ::syscall(SYS_setresuid, account.uid, account.uid, account.uid) != 0) {
      ::_exit(3);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // after the ids change, which clears it
    ::execv(program.c_str(), argv.data());
    ::_exit(4);
  }
  ::close(out[1]);
  tenant.output = out[0];
  return tenant;
}

// Waits for the role to end (killed past `deadline`) and reads what it reported.
void FinishTenant(Tenant& tenant, Clock::time_point deadline) {
  if (tenant.pid <= 0) return;
  std::string text;
  char buffer[4096];
  for (;;) {
    const int wait_ms = static_cast<int>(std::max<long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    pollfd ready{tenant.output, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) {
      ::kill(tenant.pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(tenant.output, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(tenant.output);
  ::waitpid(tenant.pid, nullptr, 0);
  tenant.figures = text;
}

long FigureOf(const std::string& figures, const std::string& key) {
  std::istringstream lines(figures);
  std::string name;
  long value = 0;
  while (lines >> name >> value) {
    if (name == key) return value;
  }
  return 0;
}

// Root's client as an administrator runs it: privhelperctl, judged by its executable.
struct RootTimes {
  long requests = 0;
  long failed = 0;
  long late = 0;
  double longest_ms = 0;
};

bool RunCtl(const std::string& socket, const std::vector<std::string>& command) {
  std::vector<std::string> arguments = {PRIVHELPER_CTL, "--socket", socket};
  arguments.insert(arguments.end(), command.begin(), command.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int Stage(const Options& options) {
  const auto hostile = AccountOf(options.hostile);
  const auto honest = AccountOf(options.honest);
  const Account nobody{65534, 65534};
  if (!hostile || !honest || options.work.empty() || options.pending_digest.empty()) {
    std::fprintf(stderr, "tenants: --work, --hostile, --honest and --pending-digest are needed\n");
    return 2;
  }
  const PolicyDirs policy("privhelper-tenants-clients");
  if (!policy.made()) return 2;
  policy.Write("hostile.conf", "[Client]\nRequire = user " + options.hostile + "\nCommands = read\n");
  policy.Write("honest.conf", "[Client]\nRequire = user " + options.honest + "\nCommands = read\n");
  policy.Write("nobody.conf",
               "[Client]\nRequire = uid 65534 and sha256 \"" + options.pending_digest + "\"\nCommands = read\n");
  e2e::DaemonProcess daemon(PRIVHELPER_TENANTS_DAEMON, options.socket);
  daemon.SetArguments(policy.DaemonArguments());
  if (!daemon.Start() || !daemon.WaitUp()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.Log().c_str());
    return 2;
  }
  const Usage idle = SettledUsage(daemon.pid(), false);

  PeakWatch watch(daemon.pid(), false);

  const std::string program = options.work + "/privhelper_tenants";
  std::vector<Tenant> tenants;
  tenants.push_back(StartTenant(options, program, "hostile", *hostile));
  tenants.push_back(StartTenant(options, options.work + "/pending-large", "pending-large", nobody));
  tenants.push_back(StartTenant(options, options.work + "/pending-sparse", "pending-sparse", nobody));
  tenants.push_back(StartTenant(options, program, "honest", *honest));

  // Root's client, timed for the whole run.
  RootTimes root;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  for (int turn = 0; Clock::now() < end; ++turn) {
    const auto start = Clock::now();
    const bool served = turn % 2 == 0 ? RunCtl(options.socket, {"name", "1"}) : RunCtl(options.socket, {"ps"});
    const double ms = MsSince(start);
    ++root.requests;
    root.longest_ms = std::max(root.longest_ms, ms);
    if (!served) ++root.failed;
    if (ms > static_cast<double>(options.bound_ms)) ++root.late;
    std::this_thread::sleep_for(100ms);
  }
  const auto finish = Clock::now() + 60s;
  for (Tenant& tenant : tenants) FinishTenant(tenant, finish);
  const Usage peak = watch.Stop();
  const bool alive = daemon.Running();
  const Usage last = Measure(daemon.pid(), false);

  const std::string& hostile_figures = tenants[0].figures;
  const std::string& large_figures = tenants[1].figures;
  const std::string& sparse_figures = tenants[2].figures;
  const std::string& honest_figures = tenants[3].figures;
  std::printf("tenants: %d s, bound %ld ms per request\n", options.seconds, options.bound_ms);
  std::printf("  root (privhelperctl name 1 / ps): %ld requests, longest %.0f ms, failed %ld, late %ld\n",
              root.requests, root.longest_ms, root.failed, root.late);
  std::printf("  honest user %s: %ld requests, longest %ld ms, failed %ld, late %ld\n", options.honest.c_str(),
              FigureOf(honest_figures, "honest_requests"), FigureOf(honest_figures, "honest_longest_ms"),
              FigureOf(honest_figures, "honest_failed"), FigureOf(honest_figures, "honest_late"));
  std::printf("  hostile user %s (read only):\n", options.hostile.c_str());
  std::printf("    slow readers (8, asking again when ended) of %ld-byte replies: started %ld (at most %ld at once), "
              "held to the end %ld, ended midway %ld, ended before a reply %ld, bytes read %ld\n",
              FigureOf(hostile_figures, "slow_reply_length"), FigureOf(hostile_figures, "slow_replies_started"),
              FigureOf(hostile_figures, "slow_most_in_flight"),
              FigureOf(hostile_figures, "slow_held_to_the_end"),
              FigureOf(hostile_figures, "slow_ended_midway"), FigureOf(hostile_figures, "slow_ended_before_reply"),
              FigureOf(hostile_figures, "slow_bytes_read"));
  std::printf("    connections: at most %ld held by the flood beside the others (share %d), refused %ld\n",
              FigureOf(hostile_figures, "flood_held_most"), settings::MaxConnectionsPerUid,
              FigureOf(hostile_figures, "flood_refused"));
  std::printf("    16 MB request frames tried %ld, taken whole %ld (connections ended %ld)\n",
              FigureOf(hostile_figures, "large_frames_tried"), FigureOf(hostile_figures, "large_frames_sent"),
              FigureOf(hostile_figures, "large_frame_connections_ended"));
  std::printf("    idle after a scan: %ld connections\n", FigureOf(hostile_figures, "scans_then_idle"));
  std::printf("  uid 65534, sha256 clause: from a %s executable touched each round: %ld touches, admitted %ld, "
              "refused %ld, longest %ld ms; from a sparse 8 GiB one: refused %ld, admitted %ld, longest %ld ms\n",
              "250 MiB", FigureOf(large_figures, "pending_touches"), FigureOf(large_figures, "pending_admitted"),
              FigureOf(large_figures, "pending_refused"), FigureOf(large_figures, "pending_longest_ms"),
              FigureOf(sparse_figures, "sparse_refused"), FigureOf(sparse_figures, "sparse_admitted"),
              FigureOf(sparse_figures, "sparse_longest_ms"));
  std::printf("  daemon: idle fds %ld rss %ld KiB; peak fds %ld (bound %ld) threads %ld rss %ld KiB (VmHWM %ld KiB, "
              "bound %ld MiB)\n",
              idle.fds, idle.rss_kib, peak.fds, options.max_fds, peak.threads, peak.rss_kib, last.hwm_kib,
              options.max_rss_mib);

  std::vector<std::string> failures;
  if (!alive) failures.push_back("the daemon ended:\n" + daemon.Log());
  if (root.failed > 0 || root.late > 0) failures.push_back("root was not served within the bound");
  if (FigureOf(honest_figures, "honest_requests") == 0 || FigureOf(honest_figures, "honest_failed") > 0 ||
      FigureOf(honest_figures, "honest_late") > 0) {
    failures.push_back("the honest user was not served within the bound");
  }
  if (peak.fds > options.max_fds) failures.push_back("the daemon's descriptors passed their bound");
  if (last.hwm_kib > options.max_rss_mib * 1024) failures.push_back("the daemon's memory passed its bound");
  // Each attack must have been carried out, or the figures above prove nothing.
  if (FigureOf(hostile_figures, "slow_replies_started") == 0) failures.push_back("no slow reader got a reply");
  // A reply is charged from its encoding until it has left: those begun at once were in flight together.
  const long in_flight = FigureOf(hostile_figures, "slow_most_in_flight") * FigureOf(hostile_figures, "slow_reply_length");
  if (in_flight > long{settings::ReplyBytesPerUidMib} * 1024 * 1024) {
    failures.push_back("the hostile user had more reply bytes in flight than its share");
  }
  if (FigureOf(hostile_figures, "flood_held_most") + FigureOf(hostile_figures, "scans_then_idle") >
      settings::MaxConnectionsPerUid) {
    failures.push_back("the hostile user held more connections than its share");
  }
  if (FigureOf(hostile_figures, "flood_refused") == 0) failures.push_back("the flood was never refused");
  if (FigureOf(hostile_figures, "large_frames_tried") == 0) failures.push_back("no large frame was tried");
  if (FigureOf(hostile_figures, "scans_then_idle") == 0) failures.push_back("no scan was made");
  if (FigureOf(large_figures, "pending_admitted") == 0) failures.push_back("the large executable was never admitted");
  if (FigureOf(sparse_figures, "sparse_refused") == 0 || FigureOf(sparse_figures, "sparse_admitted") > 0) {
    failures.push_back("the sparse executable was not refused");
  }
  if (FigureOf(sparse_figures, "sparse_longest_ms") > options.bound_ms) {
    failures.push_back("the sparse executable's refusal was slow");
  }
  for (const std::string& failure : failures) std::fprintf(stderr, "VIOLATION: %s\n", failure.c_str());
  std::printf("tenants: %s\n", failures.empty() ? "passed" : "FAILED");
  return failures.empty() ? 0 : 1;
}

}  // namespace
}  // namespace privhelper::stress

int main(int argc, char** argv) {
  privhelper::stress::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--role") {
      options.role = value;
    } else if (flag == "--socket") {
      options.socket = value;
    } else if (flag == "--work") {
      options.work = value;
    } else if (flag == "--hostile") {
      options.hostile = value;
    } else if (flag == "--honest") {
      options.honest = value;
    } else if (flag == "--pending-digest") {
      options.pending_digest = value;
    } else if (flag == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (flag == "--bound-ms") {
      options.bound_ms = std::atol(value.c_str());
    } else if (flag == "--max-rss-mib") {
      options.max_rss_mib = std::atol(value.c_str());
    } else if (flag == "--max-fds") {
      options.max_fds = std::atol(value.c_str());
    } else {
      std::fprintf(stderr, "privhelper_tenants: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  using namespace privhelper::stress;
  if (options.role.empty()) return Stage(options);
  if (options.role == "hostile") return Hostile(options);
  if (options.role == "pending-large") return PendingLarge(options);
  if (options.role == "pending-sparse") return PendingSparse(options);
  if (options.role == "honest") return Honest(options);
  std::fprintf(stderr, "privhelper_tenants: unknown role %s\n", options.role.c_str());
  return 2;
}
