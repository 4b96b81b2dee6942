// The client library of privhelperd: one connection, one call per command, records
// decoded into structs, errors as values. See docs/client.md.
//
//   auto client = privhelper::Client::Connect();
//   if (!client) { std::cerr << client.error().message << "\n"; return 1; }
//   auto name = client->Name(1);
//   if (name) std::cout << privhelper::EscapeText(*name) << "\n";
//
// A Client is not safe for use by several threads at once; use one per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <privhelper/records.h>
#include <privhelper/result.h>
#include <privhelper/text.h>
#include <privhelper/unique_fd.h>
#include <privhelper/value.h>

namespace privhelper {

// The socket the library was built for: the installed daemon's.
std::string DefaultSocketPath();

// Owns one open descriptor and closes it when destroyed; move-only. The library's one
// owning type (privhelper/unique_fd.h) under the name this API has always used.
using OwnedDescriptor = UniqueFd;

// The running power sampler: its pid and the read end of its standard output (read
// to end of file).
struct Sampler {
  std::int64_t pid = 0;
  OwnedDescriptor output;
};

// What "isrunning" says of one logical processor.
enum class ProcessorState { kUnknown = 0, kStopped = 1, kRunning = 2 };

// The counts and every logical processor's state, in the daemon's processor order.
struct Processors {
  ProcessorCounts counts;
  std::vector<ProcessorState> states;
};

enum class LegacyHelper { kNone, kDeleted };

// The nice values a process may have; SetPriority refuses any other (kInvalidArgument)
// rather than let the kernel clamp it.
inline constexpr std::int32_t kMinNice = -20;
inline constexpr std::int32_t kMaxNice = 19;

struct ClientOptions {
  std::string socket_path = DefaultSocketPath();
  // For each reply. A call that times out leaves the connection unusable. The daemon
  // may wait up to 25 s for polkit (a password prompt being answered) before it answers
  // a command: the default outlasts that.
  std::chrono::milliseconds timeout{30000};
  // Most requests of a pipelined call unanswered at a time, so that neither side's
  // socket buffers fill up while each waits for the other.
  std::size_t window = 256;
  // The user the daemon runs as. Before anything is sent, the kernel's record of the
  // process listening on the socket must name it (kUntrustedServer otherwise): anyone
  // who could bind the path would else read the requests and hand out descriptors.
  // Nothing: no check (a test daemon of another user).
  std::optional<std::uint32_t> server_uid = 0;
};

class Client {
 public:
  static Result<Client> Connect(ClientOptions options = {});
  static Result<Client> Connect(const std::string& socket_path);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Records of one process. A failure names its kind: kNoSuchProcess when the
  // process does not exist (the library asks the kernel after the daemon's failure:
  // kill(pid, 0)), kFailed when it exists but the daemon could not read it (a kernel
  // thread has no memory map or arguments), kInvalidArgument for a negative pid
  // (nothing is sent).
  Result<BsdInfo> PidInfo(std::int32_t pid);
  Result<TaskInfo> Task(std::int32_t pid);
  Result<TaskAllInfo> TaskAll(std::int32_t pid);
  Result<RusageInfo> Rusage(std::int32_t pid);
  Result<RegionInfo> Region(std::int32_t pid);
  Result<ArgumentBlock> Arguments(std::int32_t pid);
  // The daemon answers the empty name for a process it cannot name: kNoSuchProcess
  // or kFailed as above.
  Result<std::string> Name(std::int32_t pid);
  // The process's open file-system objects. The daemon answers an unknown pid with an
  // empty list; the library then asks the kernel and reports kNoSuchProcess, as
  // privhelperctl files does.
  Result<std::vector<OpenFile>> OpenFiles(std::int32_t pid);

  // The task-all record of each pid, on this one connection with the requests
  // pipelined, in the order of `pids`. A process that has ended (or cannot be read)
  // is left out: each record names its pid.
  Result<std::vector<TaskAllInfo>> Scan(const std::vector<std::int32_t>& pids);
  // Scan() of every process listed in /proc when the call is made.
  Result<std::vector<TaskAllInfo>> ScanAll();
  // ScanAll() without each process's walk over its threads, a table of up to 1,024
  // processes per request ("taskalltable"): total_user and total_system are the
  // process's own times, ended threads included; threads_user, threads_system, csw and
  // numrunning are 0. What a view of every process needs, at a fraction of the cost.
  Result<std::vector<TaskAllInfo>> BriefScanAll();
  // BriefScanAll() as a live view needs it, without each process's status: pidinfo's
  // uid and gid are the effective ones (the owner of /proc/PID), taskinfo's
  // resident_size is statm's; ruid, rgid, svuid, svgid, nfiles, wired_size and
  // phys_footprint are 0. Every other field is BriefScanAll()'s.
  Result<std::vector<TaskAllInfo>> ViewScanAll();

  // `signal` is the host's signal number (0 to SIGRTMAX); 0 only tests. `pid` is 1 or
  // more. Fails with kNoSuchProcess or kNotPermitted (the process exists: the kernel
  // refused), kInvalidArgument before sending for a pid or signal out of range.
  Result<void> Kill(std::int32_t pid, std::int32_t signal);
  // The nice value, kMinNice..kMaxNice (kInvalidArgument otherwise, nothing sent);
  // pid 0 is the daemon itself. Fails as Kill does.
  Result<void> SetPriority(std::int32_t pid, std::int32_t priority);

  Result<ProcessorCounts> ProcessorInfo();
  Result<ProcessorState> IsRunning(std::int32_t cpu);
  // The counts, then every processor's state, pipelined.
  Result<Processors> ProcessorStates();
  // Runs `count` logical processors; without `smt` every core's second thread stops;
  // `physical_first` fills one thread per core first.
  Result<void> SetCpuCount(std::int32_t count, bool smt, bool physical_first);
  Result<void> Throttle(std::int32_t value);

  // Starts the power sampler; its output arrives on the descriptor.
  Result<Sampler> PowerMetrics(std::int32_t sample_interval_ms);
  // Runs the boot-settings script as root with the four arguments and waits for it to
  // end; its outcome is not reported.
  Result<void> ApplyBoot(const std::string& script, const std::string& install,
                         const std::string& plist, const std::string& gyrotune,
                         const std::string& settings);
  Result<LegacyHelper> DeleteHelper();

  // Tells the daemon this client is done and waits until it has closed the
  // connection. The client is of no further use.
  Result<void> Quit();

  // Any request, and its reply as the daemon sent it.
  Result<Dictionary> Call(const Dictionary& request);
  // Requests 0..count-1 made by `make`, pipelined, their replies handed to `take` in
  // order. Stops at the first error.
  Result<void> Pipeline(std::size_t count, const std::function<Dictionary(std::size_t)>& make,
                        const std::function<void(std::size_t, Dictionary&)>& take);
  // A request that wants no reply; then Finish() waits until the daemon is done.
  Result<void> Send(const Dictionary& request);
  // Sends nothing more and waits until the daemon has handled everything sent and
  // closed its side. A requirement that names the client's executable is checked on
  // the live process: a client that must not vanish before being heard waits here.
  Result<void> Finish();

  // A reply has come on this connection: the daemon admitted this client.
  bool answered() const;
  const ClientOptions& options() const;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  Result<std::vector<TaskAllInfo>> TableScanAll(bool view);
  std::unique_ptr<State> state_;
};

}  // namespace privhelper
