// Every command that is safe to repeat, from many peers at once, for a fixed time,
// against the daemon built with stress settings. Peers pipeline a mix of commands on
// live pids, pids that exit while asked about and pids that cannot exist; some leave
// with replies owed, some send broken frames, some send requests that want no reply,
// one never reads, one runs a slow boot script and one starts sampler runs and reads
// their pipes. Beside them another local user, admitted for the read commands, opens
// connections as fast as it can and keeps one that never reads: it must get no more
// than its share and its stalled connection must be ended, while the others lose
// nothing. Every request that wants a reply must get exactly one, in order, shaped
// as its command's; afterwards the daemon's descriptors, threads and children return to
// what they were at idle, and its peak memory stays under the bound.
//
// privhelper_stress [--seconds N] [--peers N] [--max-rss-mib N]; exit 0 when every check held.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commands/command_identity.h"
#include "e2e/daemon_fixture.h"
#include "transport/frame_io.h"
#include "platform/linux/sys.h"
#include "stress/daemon_usage.h"
#include "support/protocol.h"
#include "privhelper_settings.h"

namespace privhelper::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Options {
  int seconds = 25;
  int pipelining_peers = 59;  // with the six special peers: 65
  long max_rss_mib = 32;
};

// Set by Violation from any thread. The peer loops stop on it, except StubbornPeer's, and Run
// turns it into exit status 1.
std::atomic<bool> g_failed{false};
std::mutex g_print_lock;

// Raises the flag before taking the print lock, so other threads learn of the failure without
// waiting for the output. The run still goes on to its report.
void Violation(const std::string& what) {
  g_failed = true;
  std::lock_guard hold(g_print_lock);
  std::fprintf(stderr, "VIOLATION: %s\n", what.c_str());
}

struct Counters {
  std::atomic<long> requests{0};          // sent wanting a reply
  std::atomic<long> replies{0};           // received and matched
  std::atomic<long> no_reply_requests{0};  // sent with id 0
  std::atomic<long> lost{0};              // wanted, never came, connection still open
  std::atomic<long> out_of_order{0};
  std::atomic<long> bad_shape{0};
  std::atomic<long> extra{0};             // replies beyond the requests sent
  std::atomic<long> sessions{0};
  std::atomic<long> owed_at_leave{0};     // replies owed when a leaver closed
  std::atomic<long> broken_sent{0};
  std::atomic<long> broken_closed{0};
  std::atomic<long> boot_runs{0};
  std::atomic<long> sampler_runs{0};
  std::atomic<long> churned{0};
  std::atomic<long> stubborn_sent{0};
  std::atomic<long> connect_failures{0};
  std::atomic<long> flood_connects{0};
  std::atomic<long> flood_served{0};      // connections of the other user that were answered
  std::atomic<long> flood_refused{0};     // closed unanswered
  std::atomic<long> flood_held_max{0};    // answered and open at once, at most
  std::atomic<bool> flood_stalled_ended{false};
  std::atomic<double> flood_stalled_seconds{0};
};
Counters g;

// ---- target processes -------------------------------------------------------------

enum class Target { kLive, kExiting, kMissing, kNegative };

// Supplies pids for the requests: children that live for the whole run, children that have just
// ended or soon will, and numbers that no process can have. live_ is filled in the constructor and
// only read afterwards, so the lock guards recent_ alone.
class Targets {
 public:
  explicit Targets(int live) {
    for (int i = 0; i < live; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the run, however it ends
        // The child waits for signals for ever and must not leave this loop, or it would carry on
        // as a second copy of the test.
        for (;;) ::pause();
      }
      if (pid > 0) live_.push_back(pid);
    }
    std::ifstream max_file("/proc/sys/kernel/pid_max");
    // Stays in force when the file cannot be opened, because a read from a failed stream leaves
    // the variable as it was. Pids lie below pid_max, so pid_max + 1 and upwards name no process.
    long pid_max = 4194304;
    max_file >> pid_max;
    first_missing_ = static_cast<std::int64_t>(pid_max) + 1;
  }
  ~Targets() {
    for (pid_t pid : live_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Children that end within a few milliseconds of being born, all the time.
  void Churn(const std::atomic<bool>& stop) {
    std::mt19937 random(7);
    while (!stop) {
      const long delay_ns = static_cast<long>(random() % 3'000'000);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // Between fork and _exit the child does nothing but sleep: it is a copy of one thread of
        // many, so locks held by the others would never be released in it.
        const timespec pause{0, delay_ns};
        ::nanosleep(&pause, nullptr);
        ::_exit(0);
      }
      if (pid < 0) continue;
      {
        std::lock_guard hold(lock_);
        // Recorded before the wait, so that peers can pick the pid while it runs, while it is a
        // zombie and after it has gone. Only the latest 16 are kept.
        recent_.push_back(pid);
        if (recent_.size() > 16) recent_.pop_front();
      }
      ::waitpid(pid, nullptr, 0);
      ++g.churned;
    }
  }

  std::int64_t Pick(Target kind, std::mt19937& random) {
    switch (kind) {
      case Target::kLive: return live_[random() % live_.size()];
      case Target::kExiting: {
        std::lock_guard hold(lock_);
        // Nothing has been born yet: a missing pid will do, since ShapeProblem accepts either
        // outcome for kExiting.
        if (recent_.empty()) return first_missing_;
        return recent_[random() % recent_.size()];
      }
      case Target::kMissing: return first_missing_ + static_cast<std::int64_t>(random() % 1000);
      case Target::kNegative: return -1 - static_cast<std::int64_t>(random() % 5);
    }
    return 0;
  }

 private:
  std::vector<pid_t> live_;
  std::int64_t first_missing_ = 0;
  std::mutex lock_;
  std::deque<pid_t> recent_;
};

// ---- requests and the shape of their replies --------------------------------------

struct Sent {
  std::uint64_t id;
  std::string command;
  Target target;
};

// Every read command, and the no-op kill: what a monitor polls.
constexpr std::size_t kReadCommands = [] {
  std::size_t count = 0;
  for (const auto& command : commands::kCommands) count += command.set == commands::CommandSet::kRead;
  return count;
}();
constexpr auto kMix = [] {
  std::array<std::string_view, kReadCommands + 1> mix{};
  std::size_t next = 0;
  for (const auto& command : commands::kCommands) {
    if (command.set == commands::CommandSet::kRead) mix[next++] = command.key;
  }
  mix[next] = "kill";
  return mix;
}();

Dictionary MakeRequest(const std::string& command, std::int64_t pid, std::mt19937& random) {
  if (command == "requestcpuinfo") return {{"requestcpuinfo", ""}};
  if (command == "isrunning") return {{"isrunning", ""}, {"cpu", static_cast<std::int64_t>(random() % 2)}};
  // Signal 0: the no-op kill, which only says whether the process is there.
  if (command == "kill") return {{"kill", ""}, {"pid", pid}, {"signal", 0}};
  if (command == "taskalltable") {
    const auto p = static_cast<std::uint32_t>(pid);
    return {{"taskalltable", ""},
            {"pids", Data{static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8),
                          static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 24)}}};
  }
  return {{command, ""}, {"pid", pid}};
}

std::int64_t IntAt(const Dictionary& d, std::size_t i) { return *d.items()[i].second.get_if<std::int64_t>(); }

// Exact payload sizes in bytes for the commands with a fixed record. The 0 is for the others,
// which ShapeProblem has dealt with before it asks.
std::size_t RecordSize(const std::string& command) {
  if (command == "pidinfo") return 136;
  if (command == "taskinfo" || command == "regioninfo") return 96;
  if (command == "rusage" || command == "taskallinfo") return 232;
  return 0;
}

// Empty when the reply has its command's keys and types (tests/support/protocol.h), and
// what must hold for the target: a live process is found, a missing or negative one is
// not.
std::string ShapeProblem(const Sent& sent, const Dictionary& reply) {
  const std::string& c = sent.command;
  if (std::string problem = testing::ReplyShapeProblem(c, reply); !problem.empty()) return problem;
  const auto& items = reply.items();
  const bool live = sent.target == Target::kLive;
  const bool absent = sent.target == Target::kMissing || sent.target == Target::kNegative;
  if (c == "pidname") {
    if (live != !items[0].second.get_if<std::string>()->empty() && sent.target != Target::kExiting) {
      return "pidname of a live process empty, or of an absent one not";
    }
    return {};
  }
  if (c == "kill") {
    const std::int64_t v = IntAt(reply, 0);
    if ((live && v != 0) || (absent && v != -1) || (v != 0 && v != -1)) return "kill outcome";
    return {};
  }
  if (c == "isrunning") {
    const std::int64_t v = IntAt(reply, 0);
    return v >= 0 && v <= 2 ? std::string() : "isrunning value";
  }
  if (c == "requestcpuinfo") return {};
  if (c == "taskalltable") {
    // Always answered; a row for the live process, none for an absent one.
    if (IntAt(reply, 1) != 1) return "taskalltable failed for one pid";
    const std::size_t rows = items[2].second.get_if<Data>()->size();
    if ((live && rows != 232) || (absent && rows != 0)) return "taskalltable rows for its target";
    return {};
  }
  // The tagged family.
  const std::int64_t result = IntAt(reply, 1);
  if (result != 0 && result != 1) return c + " result value";
  if (live && result != 1) return c + " failed for a live process";
  if (absent && result != 0 && c != "pidfiles") return c + " succeeded for an absent process";
  if (sent.target == Target::kNegative && result != 0) return c + " served a negative pid";
  if (result == 0 || c == "pidfiles") return {};
  const auto* bytes = items[2].second.get_if<Data>();
  if (c == "arguments") return bytes->size() >= 4 ? std::string() : "arguments block too short";
  return bytes->size() == RecordSize(c) ? std::string() : c + " record size";
}

// Of ten draws on average four are live, three exiting, two missing and one negative.
Target PickTarget(std::mt19937& random) {
  const auto r = random() % 10;
  if (r < 4) return Target::kLive;
  if (r < 7) return Target::kExiting;
  if (r < 9) return Target::kMissing;
  return Target::kNegative;
}

// ---- peers --------------------------------------------------------------------------

privhelper::UniqueFd Connect(const std::string& socket) {
  privhelper::UniqueFd fd = privhelper::ConnectUnix(socket);
  if (!fd) ++g.connect_failures;
  return fd;
}

bool Send(int fd, std::uint64_t id, Dictionary body) {
  wire::Frame frame;
  frame.id = id;
  frame.body = std::move(body);
  return wire::WriteFrame(fd, frame);
}

// One reply for the oldest request still owed; false (counted) when it is not that.
bool ReadNext(int fd, std::deque<Sent>& owed, Clock::time_point deadline) {
  wire::Frame frame;
  const wire::ReadStatus status = wire::ReadFrame(fd, frame, deadline);
  if (status != wire::ReadStatus::kFrame) {
    // Nothing more is read from a connection after a failed read, so all the replies still owed
    // count as lost at once.
    g.lost += static_cast<long>(owed.size());
    Violation("connection ended or stalled with " + std::to_string(owed.size()) + " replies owed");
    return false;
  }
  // Replies must come in the order of the requests, so the front of owed holds the one acceptable
  // id. After a mismatch the pairing is lost and the caller stops.
  if (owed.empty() || frame.reply_to != owed.front().id) {
    ++g.out_of_order;
    Violation("reply to " + std::to_string(frame.reply_to) + " where " +
              (owed.empty() ? std::string("none") : std::to_string(owed.front().id)) + " was due");
    return false;
  }
  const std::string problem = ShapeProblem(owed.front(), frame.body);
  if (!problem.empty()) {
    ++g.bad_shape;
    // A wrong shape fails the run, but the ids still match, so the entry is taken off and reading
    // can go on.
    Violation(problem);
  }
  ++g.replies;
  owed.pop_front();
  return true;
}

// Pipelines sessions of random length; some peers mix in requests that want no reply.
void PipeliningPeer(int index, const std::string& socket, Targets& targets, Clock::time_point end) {
  std::mt19937 random(static_cast<unsigned>(1000 + index));
  const bool sends_id0 = index % 4 == 0;
  while (Clock::now() < end && !g_failed) {
    privhelper::UniqueFd fd = Connect(socket);
    if (!fd) continue;
    ++g.sessions;
    const int length = 20 + static_cast<int>(random() % 300);
    const std::size_t window = 1 + random() % 24;
    std::deque<Sent> owed;
    std::uint64_t next_id = 1;
    bool ok = true;
    for (int i = 0; i < length && ok && Clock::now() < end; ++i) {
      const std::string command(kMix[random() % kMix.size()]);
      const Target target = PickTarget(random);
      const Dictionary request = MakeRequest(command, targets.Pick(target, random), random);
      if (sends_id0 && random() % 5 == 0) {
        ok = Send(fd.get(), 0, request);
        if (!ok) Violation("send failed on an open connection");
        ++g.no_reply_requests;
        continue;
      }
      const std::uint64_t id = next_id++;
      ok = Send(fd.get(), id, request);
      if (!ok) {
        Violation("send failed on an open connection");
        break;
      }
      ++g.requests;
      owed.push_back({id, command, target});
      while (ok && owed.size() >= window) ok = ReadNext(fd.get(), owed, Clock::now() + 60s);
    }
    if (!ok) return;
    while (!owed.empty()) {
      if (!ReadNext(fd.get(), owed, Clock::now() + 60s)) return;
    }
    // Nothing more may come: the daemon closes after our end of stream, with no extra frame.
    ::shutdown(fd.get(), SHUT_WR);
    wire::Frame extra;
    const wire::ReadStatus tail = wire::ReadFrame(fd.get(), extra, Clock::now() + 60s);
    if (tail == wire::ReadStatus::kFrame) {
      ++g.extra;
      Violation("a reply to no request");
    } else if (tail == wire::ReadStatus::kTimeout) {
      Violation("connection not closed after end of stream");
    }
  }
}

// Sends a burst and leaves without reading.
void LeavingPeer(int index, const std::string& socket, Targets& targets, Clock::time_point end) {
  std::mt19937 random(static_cast<unsigned>(2000 + index));
  while (Clock::now() < end && !g_failed) {
    privhelper::UniqueFd fd = Connect(socket);
    if (!fd) continue;
    const int burst = 1 + static_cast<int>(random() % 64);
    for (int i = 0; i < burst; ++i) {
      const std::string command(kMix[random() % kMix.size()]);
      if (!Send(fd.get(), static_cast<std::uint64_t>(i + 1),
                MakeRequest(command, targets.Pick(PickTarget(random), random), random))) {
        break;
      }
      ++g.owed_at_leave;
    }
    // Read a few replies at most, never more than were asked for, then go.
    const int read = std::min(static_cast<int>(random() % 3), burst);
    for (int i = 0; i < read; ++i) {
      wire::Frame frame;
      if (wire::ReadFrame(fd.get(), frame, Clock::now() + 30s) != wire::ReadStatus::kFrame) break;
      --g.owed_at_leave;
    }
  }
}

// Puts a four-byte length, high byte first, before the body: three bytes give 0, 0, 0, 3. Passing
// length makes the prefix announce something other than the body's real size.
std::vector<std::uint8_t> Framed(std::vector<std::uint8_t> body, std::optional<std::uint32_t> length = {}) {
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  bytes.insert(bytes.end(), body.begin(), body.end());
  return bytes;
}

// Serves a little, then breaks a rule of the frame format: its connection must end.
void BreakingPeer(int index, const std::string& socket, Clock::time_point end) {
  const std::vector<std::vector<std::uint8_t>> broken = {
      Framed({0xc1, 0xc1, 0xc1}),
      Framed({0x93, 0x01, 0x00, 0x80}, 16u * 1024u * 1024u + 1u),
      Framed({0x93, 0x01, 0x00, 0x82, 0xa1, 'a', 0x01, 0xa1, 'a', 0x02}),
      Framed({0x93, 0x01, 0x00, 0x81, 0xa4, 'k', 'i', 'l', 'l', 0xa2, 'a', 0x00}),
      Framed({0x93, 0x01, 0x00, 0x81, 0xa2, 'f', 'd', 0xd6, 0x01, 0x00, 0x00, 0x00, 0x00}),
      Framed({0x93, 0x01, 0x00, 0x80, 0x00}),
      Framed({0x80}),
  };
  std::size_t next = static_cast<std::size_t>(index);
  while (Clock::now() < end && !g_failed) {
    privhelper::UniqueFd fd = Connect(socket);
    if (!fd) continue;
    std::deque<Sent> owed;
    for (std::uint64_t id = 1; id <= 3; ++id) {
      if (!Send(fd.get(), id, {{"kill", ""}, {"pid", 0}})) break;
      ++g.requests;
      owed.push_back({id, "kill", Target::kNegative});
    }
    while (!owed.empty()) {
      if (!ReadNext(fd.get(), owed, Clock::now() + 60s)) return;
    }
    const auto& bytes = broken[next++ % broken.size()];
    ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ++g.broken_sent;
    if (e2e::ClosedByPeer(fd.get(), 60s)) {
      ++g.broken_closed;
    } else {
      Violation("a broken frame did not end its connection");
    }
  }
}

// Pipelines until its socket is full and never reads, for the whole run.
void StubbornPeer(const std::string& socket, Clock::time_point end) {
  privhelper::UniqueFd fd = Connect(socket);
  if (!fd) return;
  wire::Frame frame;
  frame.body = {{"pidinfo", ""}, {"pid", 1}};
  while (Clock::now() < end) {
    frame.id = static_cast<std::uint64_t>(g.stubborn_sent + 1);
    wire::EncodedFrame encoded;
    if (!wire::EncodeFrame(frame, encoded)) return;
    if (::send(fd.get(), encoded.bytes.data(), encoded.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
        static_cast<ssize_t>(encoded.bytes.size())) {
      ++g.stubborn_sent;
      continue;
    }
    // Ended by the daemon (a send that made no progress): nothing more to stall.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Full: wait for room or the end, without reading.
    privhelper::WaitFor(fd.get(), POLLOUT, std::min(end, Clock::now() + 200ms));
  }
}

// The user the hostile peers run as, and the requirement that admits them.
constexpr uid_t kOtherUser = 65534;

// Another local user on this one thread only: the kernel records a connecting thread's
// credentials, and the raw calls (unlike the C library's) change no other thread.
bool BecomeOtherUser() {
  return ::syscall(SYS_setgroups, 0, nullptr) == 0 && ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) == 0;
}

// One request on a new connection: true when it was answered, false when the daemon
// closed the connection instead.
bool Answered(int fd) {
  if (!Send(fd, 1, {{"pidinfo", ""}, {"pid", 1}})) return false;
  wire::Frame frame;
  return wire::ReadFrame(fd, frame, Clock::now() + 30s) == wire::ReadStatus::kFrame && frame.reply_to == 1;
}

// The other user: one connection that pipelines and never reads, then as many
// connections as the daemon will answer, held open, and connects again and again past
// that for the whole run.
void HostileUser(const std::string& socket, Clock::time_point end) {
  if (!BecomeOtherUser()) return Violation("cannot take the other user's ids");
  privhelper::UniqueFd stalled = Connect(socket);
  if (!stalled || !Answered(stalled.get())) return Violation("the other user is not admitted");
  const auto stalled_since = Clock::now();
  std::vector<privhelper::UniqueFd> held;
  wire::Frame request;
  request.body = {{"pidinfo", ""}, {"pid", 1}};
  for (std::uint64_t id = 2; Clock::now() < end;) {
    // Keep the stalled connection full.
    if (!g.flood_stalled_ended) {
      request.id = id;
      wire::EncodedFrame encoded;
      if (wire::EncodeFrame(request, encoded) &&
          ::send(stalled.get(), encoded.bytes.data(), encoded.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
              static_cast<ssize_t>(encoded.bytes.size())) {
        ++id;
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        g.flood_stalled_ended = true;
        g.flood_stalled_seconds = std::chrono::duration<double>(Clock::now() - stalled_since).count();
      }
    }
    privhelper::UniqueFd fd = Connect(socket);
    ++g.flood_connects;
    if (!fd) continue;
    if (Answered(fd.get())) {
      ++g.flood_served;
      held.push_back(std::move(fd));
      // The stalled one is open too until the daemon ends it.
      const long open = static_cast<long>(held.size()) + (g.flood_stalled_ended ? 0 : 1);
      if (open > g.flood_held_max) g.flood_held_max = open;
    } else {
      ++g.flood_refused;
    }
  }
  // However long filling it took, the daemon must end the stalled connection within its
  // send deadline once the run is over and nothing else keeps it busy.
  if (!g.flood_stalled_ended) {
    const auto limit = Clock::now() + std::chrono::milliseconds(settings::SendDeadlineMs) + 10s;
    while (Clock::now() < limit) {
      pollfd hangup{stalled.get(), 0, 0};
      if (::poll(&hangup, 1, 100) > 0 && (hangup.revents & (POLLHUP | POLLERR)) != 0) {
        g.flood_stalled_ended = true;
        g.flood_stalled_seconds = std::chrono::duration<double>(Clock::now() - stalled_since).count();
        break;
      }
    }
  }
}


// Runs the slow boot script again and again: the reply comes only once it has ended.
void BootPeer(const std::string& socket, const std::string& script, const std::string& marker,
              Clock::time_point end) {
  privhelper::UniqueFd fd = Connect(socket);
  if (!fd) return Violation("boot peer cannot connect");
  for (std::uint64_t id = 1; Clock::now() < end && !g_failed; ++id) {
    const std::string run = std::to_string(id);
    if (!Send(fd.get(), id,
              {{"applyboot", ""}, {"script", script}, {"install", marker}, {"plist", run},
               {"gyrotune", "g"}, {"settings", "s"}})) {
      return Violation("boot request not sent");
    }
    ++g.requests;
    wire::Frame frame;
    if (wire::ReadFrame(fd.get(), frame, Clock::now() + 120s) != wire::ReadStatus::kFrame) {
      ++g.lost;
      return Violation("no boot reply");
    }
    if (frame.reply_to != id || !(frame.body == Dictionary{{"applyboot", "OK"}})) {
      ++g.bad_shape;
      Violation("boot reply");
    }
    // The script writes its run number last, just before it ends.
    if (testing::ReadFile(marker) != run + "\n") Violation("boot reply came before the script ended");
    ++g.replies;
    ++g.boot_runs;
  }
}

// Starts sampler runs and reads each pipe to its end.
void SamplerPeer(const std::string& socket, Clock::time_point end) {
  privhelper::UniqueFd fd = Connect(socket);
  if (!fd) return Violation("sampler peer cannot connect");
  for (std::uint64_t id = 1; Clock::now() < end && !g_failed; ++id) {
    const auto interval = static_cast<std::int64_t>(id);
    if (!Send(fd.get(), id, {{"powermetrics", ""}, {"sample_interval", interval}})) {
      return Violation("sampler request not sent");
    }
    ++g.requests;
    wire::Frame frame;
    if (wire::ReadFrame(fd.get(), frame, Clock::now() + 60s) != wire::ReadStatus::kFrame) {
      ++g.lost;
      return Violation("no sampler reply");
    }
    ++g.replies;
    const auto& items = frame.body.items();
    const bool shaped = frame.reply_to == id && testing::ReplyShapeProblem("powermetrics", frame.body).empty() &&
                        IntAt(frame.body, 1) == 1;
    if (!shaped) {
      ++g.bad_shape;
      Violation("sampler reply");
      continue;
    }
    const int pipe_fd = (*items[3].second.get_if<DescriptorRef>())->get();
    std::string output;
    char buffer[4096];
    for (;;) {
      if (!privhelper::WaitFor(pipe_fd, POLLIN, Clock::now() + 30s)) break;
      const ssize_t n = ::read(pipe_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string expected = "sampler -s cpu_power --hide-cpu-duty-cycle -n 1 -i " +
                                 std::to_string(interval) + "\ndone\n";
    if (output != expected) Violation("sampler output: " + output);
    ++g.sampler_runs;
  }
}

int Run(const Options& options) {
  const std::string socket(settings::SocketPath);
  char scratch_template[] = "/tmp/privhelper-stress-XXXXXX";
  if (::mkdtemp(scratch_template) == nullptr) return 2;
  const std::string scratch = scratch_template;
  const std::string script = scratch + "/slow-boot";
  const std::string marker = scratch + "/boot-marker";
  {
    // Slow: a second of work, then the run number, written last.
    std::ofstream out(script);
    out << "#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$2\" > \"$1\"\n";
  }
  ::chmod(script.c_str(), 0755);

  // The other user is admitted as a group deployment would admit any local user of
  // this program, for the read commands.
  char self[4096] = {};
  if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 2;
  const PolicyDirs policy("privhelper-stress-clients");
  if (!policy.made()) return 2;
  policy.Write("other-user.conf", "[Client]\nRequire = uid " + std::to_string(kOtherUser) + " and exe \"" +
                                      std::string(self) + "\"\nCommands = read\n");
  e2e::DaemonProcess daemon(PRIVHELPER_STRESS_DAEMON, socket);
  daemon.SetArguments(policy.DaemonArguments());
  if (!daemon.Start() || !daemon.WaitUp()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", daemon.Log().c_str());
    return 2;
  }
  const Usage idle = SettledUsage(daemon.pid(), true);
  Targets targets(8);

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(options.seconds);
  std::atomic<bool> stop_churn{false};
  std::thread churn([&] { targets.Churn(stop_churn); });
  PeakWatch watch(daemon.pid(), true);

  std::vector<std::thread> peers;
  for (int i = 0; i < options.pipelining_peers; ++i) {
    peers.emplace_back([&, i] { PipeliningPeer(i, socket, targets, end); });
  }
  for (int i = 0; i < 2; ++i) peers.emplace_back([&, i] { LeavingPeer(i, socket, targets, end); });
  peers.emplace_back([&] { BreakingPeer(0, socket, end); });
  peers.emplace_back([&] { StubbornPeer(socket, end); });
  peers.emplace_back([&] { BootPeer(socket, script, marker, end); });
  peers.emplace_back([&] { SamplerPeer(socket, end); });
  peers.emplace_back([&] { HostileUser(socket, end); });
  for (auto& peer : peers) peer.join();
  const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const auto wind_down = std::chrono::duration<double>(Clock::now() - end).count();
  stop_churn = true;
  churn.join();
  const Usage peak = watch.Stop();

  // Back to idle: every peer is gone, so are their threads, sockets and children.
  Usage after;
  const bool settled = e2e::PollUntil(
      [&] {
        after = Measure(daemon.pid(), true);
        return after.fds == idle.fds && after.threads == idle.threads && after.children == 0;
      },
      60s);
  const bool alive = daemon.Running();

  std::printf("stress: %.1f s (the last %.1f s finishing what was under way), %d peers (%d pipelining, 2 leaving, 1 breaking, 1 never reading, 1 boot, 1 sampler) and another user's flood\n",
              elapsed, wind_down, options.pipelining_peers + 6, options.pipelining_peers);
  std::printf("  requests wanting a reply %ld, replies %ld (%.0f/s), lost %ld, out of order %ld, "
              "wrong shape %ld, extra %ld\n",
              g.requests.load(), g.replies.load(), static_cast<double>(g.replies.load()) / elapsed,
              g.lost.load(), g.out_of_order.load(), g.bad_shape.load(), g.extra.load());
  std::printf("  requests with id 0 %ld; sessions %ld; replies owed when leavers closed %ld; "
              "broken frames %ld (connections ended %ld); never-read requests %ld\n",
              g.no_reply_requests.load(), g.sessions.load(), g.owed_at_leave.load(), g.broken_sent.load(),
              g.broken_closed.load(), g.stubborn_sent.load());
  std::printf("  boot runs %ld, sampler runs %ld, short-lived targets %ld, failed connects %ld\n",
              g.boot_runs.load(), g.sampler_runs.load(), g.churned.load(), g.connect_failures.load());
  std::printf("  uid %d: connects %ld, answered %ld (at most %ld open at once, share %d), closed unanswered %ld; "
              "its stalled reader %s\n",
              static_cast<int>(kOtherUser), g.flood_connects.load(), g.flood_served.load(), g.flood_held_max.load(),
              settings::MaxConnectionsPerUid, g.flood_refused.load(),
              g.flood_stalled_ended ? ("ended after " + std::to_string(g.flood_stalled_seconds.load()) + " s").c_str()
                                    : "still open");
  const Usage last = Measure(daemon.pid(), false);
  std::printf("  daemon idle: fds %ld threads %ld rss %ld KiB; peak: fds %ld threads %ld rss %ld KiB "
              "(VmHWM %ld KiB, bound %ld MiB) children %ld zombies %ld\n",
              idle.fds, idle.threads, idle.rss_kib, peak.fds, peak.threads, peak.rss_kib, last.hwm_kib,
              options.max_rss_mib, peak.children, peak.zombies);
  std::printf("  after: fds %ld threads %ld children %ld rss %ld KiB\n", after.fds, after.threads,
              after.children, after.rss_kib);

  if (!alive) Violation("the daemon ended:\n" + daemon.Log());
  if (!settled) Violation("the daemon did not return to idle");
  if (last.hwm_kib > options.max_rss_mib * 1024) Violation("peak memory over the bound");
  if (g.replies == 0 || g.boot_runs == 0 || g.sampler_runs == 0 || g.broken_closed == 0) {
    Violation("a kind of peer never completed");
  }
  if (g.flood_held_max > settings::MaxConnectionsPerUid) Violation("the other user held more than its share");
  if (g.flood_refused == 0) Violation("the other user's flood was never refused");
  // A send that makes no progress ends its connection after the deadline.
  if (!g.flood_stalled_ended) Violation("the other user's stalled reader was never ended");
  fs::remove_all(scratch);
  std::printf("stress: %s\n", g_failed ? "FAILED" : "passed");
  return g_failed ? 1 : 0;
}

}  // namespace
}  // namespace privhelper::stress

// Reads flags in pairs with their values. SIGPIPE is ignored for the whole process, so that a
// write to a connection the daemon has closed returns an error instead of ending the run.
int main(int argc, char** argv) {
  privhelper::stress::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--seconds") {
      options.seconds = static_cast<int>(value);
    } else if (flag == "--peers") {
      // --peers counts the six special peers too: 65 gives 59 pipelining ones, and anything up to
      // 7 gives 1.
      options.pipelining_peers = static_cast<int>(std::max(1L, value - 6));
    } else if (flag == "--max-rss-mib") {
      options.max_rss_mib = value;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--peers N] [--max-rss-mib N]\n", argv[0]);
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  return privhelper::stress::Run(options);
}
