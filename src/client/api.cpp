// The public client over the connection of client/daemon_connection.h: requests built and
// replies decoded once, for privhelperctl and every other program.
#include <privhelper/client.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <utility>

#include "client/daemon_connection.h"
#include "client/process_list.h"
#include "transport/client_socket.h"
#include "wire/wire.h"
#include "privhelper_settings.h"

namespace privhelper {

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kCannotConnect: return "cannot connect";
    case ErrorKind::kRefused: return "refused";
    case ErrorKind::kTimeout: return "timeout";
    case ErrorKind::kDisconnected: return "disconnected";
    case ErrorKind::kFailed: return "failed";
    case ErrorKind::kUndecodable: return "undecodable reply";
    case ErrorKind::kInvalidArgument: return "invalid argument";
    case ErrorKind::kNoSuchProcess: return "no such process";
    case ErrorKind::kNotPermitted: return "not permitted";
    case ErrorKind::kUntrustedServer: return "untrusted server";
    case ErrorKind::kDenied: return "denied";
  }
  return "unknown";
}

std::string DefaultSocketPath() { return std::string(settings::SocketPath); }

namespace {

// Where the daemon says why it closed a connection.
constexpr const char* kWhereToLook = "(why: journalctl -t privhelperd on that machine)";
// A connection the daemon ends for a reply not read in time, or over a share, has an
// audit entry.
constexpr const char* kWhyEnded = "(why: journalctl -t privhelperd -t privhelperd-audit on that machine)";

// What "applyboot" and "deletehelper" answer past the daemon's bound of tool runs.
constexpr const char* kToolRunsBusy =
    "nothing was run: the daemon has as many tool runs in flight as it allows; try again later";

// "10 s", or "1500 ms" where the timeout is not whole seconds.
std::string TimeoutText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

}  // namespace

struct Client::State {
  ClientOptions options;
  std::unique_ptr<client::DaemonConnection> connection;
  // Turned on by the first reply and not turned off again. Lost uses it to tell a refusal from a
  // later disconnection, and Quit to decide whether it must probe first.
  bool answered = false;
  // Set once the connection can carry no more requests; every later call gets it.
  std::optional<Error> broken;

  // The error for a send or await that came to nothing; the connection is done.
  Error Lost(client::AwaitStatus status) {
    Error error{ErrorKind::kDisconnected, ""};
    if (status == client::AwaitStatus::kTimeout) {
      error = {ErrorKind::kTimeout, "no reply from privhelperd within " + TimeoutText(options.timeout)};
    } else if (answered || (connection && connection->ReplyBegun())) {
      // A reply begun and cut is the daemon's doing too: a reply not read in time.
      error.message = "privhelperd ended the connection before answering every request " +
                      std::string(kWhyEnded);
    } else {
      // A refused client is closed before anything it sent is read: that is all it
      // sees. Which rule refused it, only the daemon knows.
      error = {ErrorKind::kRefused, "privhelperd at " + options.socket_path +
                                        " closed the connection without answering: it refused "
                                        "this client " + std::string(kWhereToLook) +
                                        "; who may connect: privhelper-clients(5)"};
    }
    broken = error;
    return error;
  }

  // A request the daemon would not read: nothing left, so the connection stays in
  // step unless earlier requests of the same pipeline are still unanswered.
  Error Unsendable(bool others_in_flight) {
    Error error{ErrorKind::kInvalidArgument,
                "the request cannot be sent: it cannot be encoded, or it is over the " +
                    std::to_string(wire::kRequestLimits.max_body >> 20) + " MiB privhelperd reads"};
    if (others_in_flight) broken = error;
    return error;
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::Connect(ClientOptions options) {
  std::string error;
  auto state = std::make_unique<State>();
  state->connection = client::DaemonConnection::Connect(options.socket_path, error);
  if (!state->connection) {
    return Error{ErrorKind::kCannotConnect,
                 "cannot connect to " + options.socket_path + ": " + error + "; is privhelperd running?"};
  }
  if (options.server_uid) {
    ucred server{};
    socklen_t length = sizeof server;
    if (::getsockopt(state->connection->socket_fd(), SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 ||
        length != sizeof server) {
      return Error{ErrorKind::kCannotConnect, "cannot tell who serves " + options.socket_path};
    }
    if (server.uid != *options.server_uid) {
      return Error{ErrorKind::kUntrustedServer, options.socket_path + " is served by uid " +
                                                    std::to_string(server.uid) + ", not " +
                                                    std::to_string(*options.server_uid) + ": not privhelperd"};
    }
  }
  if (options.window == 0) options.window = 1;
  state->options = std::move(options);
  return Client(std::move(state));
}

Result<Client> Client::Connect(const std::string& socket_path) {
  ClientOptions options;
  options.socket_path = socket_path;
  return Connect(std::move(options));
}

bool Client::answered() const { return state_->answered; }
const ClientOptions& Client::options() const { return state_->options; }

Result<void> Client::Pipeline(std::size_t count, const std::function<Dictionary(std::size_t)>& make,
                              const std::function<void(std::size_t, Dictionary&)>& take) {
  State& s = *state_;
  if (s.broken) return *s.broken;
  std::deque<std::uint64_t> in_flight;
  std::optional<Error> denied;
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < count) {
    while (sent < count && in_flight.size() < s.options.window) {
      // Queued: the window leaves in one send when the first reply is awaited.
      const std::optional<std::uint64_t> id = s.connection->Queue(make(sent));
      if (!id && s.connection->unsendable()) return s.Unsendable(!in_flight.empty());
      if (!id) break;  // the daemon has gone: the await below says how
      in_flight.push_back(*id);
      ++sent;
    }
    if (in_flight.empty()) return s.Lost(client::AwaitStatus::kClosed);
    Dictionary reply;
    const client::AwaitStatus status =
        s.connection->AwaitReply(in_flight.front(), s.options.timeout, reply);
    if (status != client::AwaitStatus::kReply) return s.Lost(status);
    s.answered = true;
    in_flight.pop_front();
    ++received;
    // {"denied": KEY} stands for the reply of a command outside this client's grant.
    // The replies after it are still read, so the connection stays in step.
    if (const std::string* key = reply.GetString("denied"); key != nullptr && reply.size() == 1) {
      if (!denied) {
        denied = Error{ErrorKind::kDenied, "privhelperd denied \"" + *key +
                                               "\": this client is not granted it (privhelper-clients(5))"};
      }
      continue;
    }
    if (!denied) take(received - 1, reply);
  }
  if (denied) return *denied;
  return {};
}

Result<Dictionary> Client::Call(const Dictionary& request) {
  Dictionary reply;
  // A pipeline of one: take runs at most once, so the reply may be moved out. An answer saying
  // that the command failed is still a success here; the callers below judge its content.
  Result<void> done = Pipeline(
      1, [&](std::size_t) { return request; }, [&](std::size_t, Dictionary& r) { reply = std::move(r); });
  if (!done) return done.error();
  return reply;
}

Result<void> Client::Send(const Dictionary& request) {
  State& s = *state_;
  if (s.broken) return *s.broken;
  if (!s.connection->Send(request, false)) {
    if (s.connection->unsendable()) return s.Unsendable(false);
    return s.Lost(client::AwaitStatus::kClosed);
  }
  return {};
}

Result<void> Client::Finish() {
  State& s = *state_;
  if (s.broken) return *s.broken;
  // Either outcome sets broken, so no request can follow: later calls get the timeout error or,
  // after a normal end, kDisconnected. A second Finish gets that stored error too.
  if (!s.connection->FinishAndWaitClosed(s.options.timeout)) {
    Error error{ErrorKind::kTimeout, "privhelperd kept the connection open for " + TimeoutText(s.options.timeout)};
    s.broken = error;
    return error;
  }
  s.broken = Error{ErrorKind::kDisconnected, "this client has finished"};
  return {};
}

namespace {

Dictionary PidRequest(const char* key, std::int32_t pid) { return {{key, ""}, {"pid", pid}}; }

// Appends the task-all record `bytes` holds; false, with `undecodable` set, when they
// hold none.
bool AppendTaskAll(const Data& bytes, std::vector<TaskAllInfo>& records, std::optional<Error>& undecodable) {
  Result<TaskAllInfo> record = DecodeTaskAllInfo(bytes);
  if (!record) {
    undecodable = record.error();
    return false;
  }
  records.push_back(std::move(*record));
  return true;
}

Error Undecodable(std::string message) { return {ErrorKind::kUndecodable, std::move(message)}; }

// Whether a process of this pid exists now, as kill(pid, 0) tells it: ESRCH is the
// one answer that says none does (EPERM is a process the caller may not signal). The
// daemon's replies cannot tell "no such process" from "not allowed"; this costs one
// system call, and only after a failure.
bool ProcessExists(std::int32_t pid) {
  if (pid <= 0) return false;
  const int saved = errno;
  const bool exists = ::kill(pid, 0) == 0 || errno != ESRCH;
  errno = saved;
  return exists;
}

std::string ProcessText(std::int32_t pid) { return "process " + std::to_string(pid); }

// A failure the daemon answered about `pid`, named by whether the process exists now:
// kNoSuchProcess when it does not, else `present_kind` with `present_reason`.
Error ProcessFailure(std::int32_t pid, const std::string& what, ErrorKind present_kind,
                     const std::string& present_reason) {
  if (!ProcessExists(pid)) return Error{ErrorKind::kNoSuchProcess, what + ": no such process"};
  return Error{present_kind, what + ": " + present_reason};
}

// A record query's failure: the process is gone, or the daemon could not read it.
Error RecordFailure(const char* key, std::int32_t pid) {
  return ProcessFailure(pid, std::string(key) + " for " + ProcessText(pid), ErrorKind::kFailed,
                        "the process exists, but the daemon could not read it");
}

Error InvalidArgument(std::string message) { return {ErrorKind::kInvalidArgument, std::move(message)}; }

// The record, name and file commands read processes by pid: 0 or more.
std::optional<Error> CheckPid(std::int32_t pid) {
  if (pid < 0) return InvalidArgument("pid " + std::to_string(pid) + " is negative: no process has it");
  return std::nullopt;
}

// Names the process in a failure the daemon answered.
template <typename T>
Result<T> ForProcess(Result<T> result, const char* key, std::int32_t pid) {
  if (!result && result.error().kind == ErrorKind::kFailed) return RecordFailure(key, pid);
  return result;
}

// A tagged record reply decoded by `decode`.
template <typename T>
Result<T> TaggedReply(Result<Dictionary> reply, const char* key, std::int32_t pid,
                      Result<T> (*decode)(const Data&)) {
  if (!reply) return reply.error();
  // reply is taken by value, so the bytes that data points to live until decode has returned.
  Result<const Data*> data = TaggedRecord(*reply, key);
  if (!data) return ForProcess(Result<T>(data.error()), key, pid);
  return decode(**data);
}

// The string a reply carries under `key`.
Result<std::string> ReplyString(const Result<Dictionary>& reply, const char* key) {
  if (!reply) return reply.error();
  const std::string* text = reply->GetString(key);
  if (text == nullptr) return Undecodable(std::string("the reply lacks the string \"") + key + "\"");
  return *text;
}

// "OK" or a failure named `what`.
Result<void> OkReply(const Result<Dictionary>& reply, const char* key, const std::string& what) {
  Result<std::string> text = ReplyString(reply, key);
  if (!text) return text.error();
  // The comparison is exact, and what replaces the daemon's own text. A missing string stays
  // kUndecodable, apart from a command that failed.
  if (*text != "OK") return Error{ErrorKind::kFailed, what};
  return {};
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

Result<BsdInfo> Client::PidInfo(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("pidinfo", pid)), "pidinfo", pid, &DecodeBsdInfo);
}

Result<TaskInfo> Client::Task(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("taskinfo", pid)), "taskinfo", pid, &DecodeTaskInfo);
}

Result<TaskAllInfo> Client::TaskAll(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("taskallinfo", pid)), "taskallinfo", pid, &DecodeTaskAllInfo);
}

Result<RusageInfo> Client::Rusage(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("rusage", pid)), "rusage", pid, &DecodeRusageInfo);
}

Result<RegionInfo> Client::Region(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("regioninfo", pid)), "regioninfo", pid, &DecodeRegionInfo);
}

Result<ArgumentBlock> Client::Arguments(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  return TaggedReply(Call(PidRequest("arguments", pid)), "arguments", pid, &DecodeArgumentBlock);
}

Result<std::string> Client::Name(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  Result<std::string> name = ReplyString(Call(PidRequest("pidname", pid)), "reply_pidname");
  // The daemon answers "" for a process it cannot name.
  if (name && name->empty()) return RecordFailure("pidname", pid);
  return name;
}

Result<std::vector<OpenFile>> Client::OpenFiles(std::int32_t pid) {
  if (auto invalid = CheckPid(pid)) return *invalid;
  Result<Dictionary> reply = Call(PidRequest("pidfiles", pid));
  if (!reply) return reply.error();
  if (reply->GetInt64("result") != 1) return RecordFailure("pidfiles", pid);
  Result<std::vector<OpenFile>> files = DecodeOpenFiles(*reply);
  // The daemon answers an unknown pid with an empty list, as it answers a process that
  // has no file open: the kernel tells which.
  if (files && files->empty() && !ProcessExists(pid)) {
    return Error{ErrorKind::kNoSuchProcess, "pidfiles for " + ProcessText(pid) + ": no such process"};
  }
  return files;
}

Result<std::vector<TaskAllInfo>> Client::Scan(const std::vector<std::int32_t>& pids) {
  std::vector<TaskAllInfo> records;
  records.reserve(pids.size());
  std::optional<Error> undecodable;
  Result<void> done = Pipeline(
      pids.size(), [&](std::size_t i) { return PidRequest("taskallinfo", pids[i]); },
      [&](std::size_t, Dictionary& reply) {
        if (undecodable) return;
        Result<const Data*> data = TaggedRecord(reply, "taskallinfo");
        // A process that ended since it was listed fails its query: it is simply gone.
        if (!data) {
          if (data.error().kind != ErrorKind::kFailed) undecodable = data.error();
          return;
        }
        AppendTaskAll(**data, records, undecodable);
      });
  if (!done) return done.error();
  if (undecodable) return *undecodable;
  return records;
}

Result<std::vector<TaskAllInfo>> Client::ScanAll() {
  std::string error;
  std::optional<std::vector<std::int32_t>> pids = client::ListProcessIds(error);
  if (!pids) return Error{ErrorKind::kFailed, "cannot list the processes: " + error};
  return Scan(*pids);
}

Result<std::vector<TaskAllInfo>> Client::BriefScanAll() { return TableScanAll(false); }

Result<std::vector<TaskAllInfo>> Client::ViewScanAll() { return TableScanAll(true); }

Result<std::vector<TaskAllInfo>> Client::TableScanAll(bool view) {
  constexpr std::size_t kPerRequest = 1024;  // the daemon's bound
  std::string error;
  std::optional<std::vector<std::int32_t>> pids = client::ListProcessIds(error);
  if (!pids) return Error{ErrorKind::kFailed, "cannot list the processes: " + error};
  std::vector<TaskAllInfo> records;
  records.reserve(pids->size());
  std::optional<Error> undecodable;
  const std::size_t requests = (pids->size() + kPerRequest - 1) / kPerRequest;
  Result<void> done = Pipeline(
      requests,
      [&](std::size_t i) {
        const std::size_t end = std::min(pids->size(), (i + 1) * kPerRequest);
        Data list;
        list.reserve((end - i * kPerRequest) * 4);
        for (std::size_t k = i * kPerRequest; k < end; ++k) {
          const auto pid = static_cast<std::uint32_t>((*pids)[k]);
          for (int shift = 0; shift < 32; shift += 8) list.push_back(static_cast<std::uint8_t>(pid >> shift));
        }
        Dictionary request{{"taskalltable", ""}, {"pids", std::move(list)}};
        if (view) request.Set("view", std::int64_t{1});
        return request;
      },
      [&](std::size_t, Dictionary& reply) {
        if (undecodable) return;
        Result<const Data*> data = TaggedRecord(reply, "taskalltable");
        if (!data || (*data)->size() % TaskAllInfo::kSize != 0) {
          undecodable = data ? Undecodable("taskalltable rows of " + std::to_string((*data)->size()) + " bytes")
                             : data.error();
          return;
        }
        for (std::size_t at = 0; at < (*data)->size(); at += TaskAllInfo::kSize) {
          const auto first = (*data)->begin() + static_cast<std::ptrdiff_t>(at);
          if (!AppendTaskAll(Data(first, first + TaskAllInfo::kSize), records, undecodable)) return;
        }
      });
  if (!done) return done.error();
  if (undecodable) return *undecodable;
  return records;
}

Result<void> Client::Kill(std::int32_t pid, std::int32_t signal) {
  // The daemon signals one process: never 0 (the caller's group) or a negative pid.
  if (pid <= 0) return InvalidArgument("pid " + std::to_string(pid) + ": signals go to one process, pid 1 or more");
  if (signal < 0 || signal > SIGRTMAX) {
    return InvalidArgument("signal " + std::to_string(signal) + " is not a signal number (0 to " +
                           std::to_string(SIGRTMAX) + ")");
  }
  Result<Dictionary> reply = Call({{"kill", ""}, {"pid", pid}, {"signal", signal}});
  if (!reply) return reply.error();
  const Value* value = reply->Find("kill");
  const std::int64_t* outcome = value != nullptr ? value->get_if<std::int64_t>() : nullptr;
  if (outcome == nullptr) return Undecodable("the reply lacks the integer \"kill\"");
  if (*outcome != 0) {
    return ProcessFailure(pid, "could not send signal " + std::to_string(signal) + " to " + ProcessText(pid),
                          ErrorKind::kNotPermitted, "not permitted");
  }
  return {};
}

Result<void> Client::SetPriority(std::int32_t pid, std::int32_t priority) {
  if (pid < 0) return InvalidArgument("pid " + std::to_string(pid) + " is negative: no process has it");
  // The kernel would clamp any other value into the range without a word.
  if (priority < kMinNice || priority > kMaxNice) {
    return InvalidArgument("nice value " + std::to_string(priority) + " is outside " +
                           std::to_string(kMinNice) + ".." + std::to_string(kMaxNice));
  }
  Result<void> set = OkReply(Call({{"setpriority", ""}, {"pid", pid}, {"priority", priority}}), "setpriority", "");
  if (set || set.error().kind != ErrorKind::kFailed) return set;
  const std::string what = "could not set the nice value of " + ProcessText(pid) + " to " + std::to_string(priority);
  // Pid 0 is the daemon itself, which exists while it answers.
  if (pid == 0) return Error{ErrorKind::kNotPermitted, what + ": not permitted"};
  return ProcessFailure(pid, what, ErrorKind::kNotPermitted, "not permitted");
}

Result<ProcessorCounts> Client::ProcessorInfo() {
  Result<Dictionary> reply = Call({{"requestcpuinfo", ""}});
  if (!reply) return reply.error();
  return DecodeProcessorCounts(*reply);
}

namespace {

Result<ProcessorState> StateOf(const Dictionary& reply) {
  const Value* value = reply.Find("isrunning");
  const std::int64_t* state = value != nullptr ? value->get_if<std::int64_t>() : nullptr;
  // The range check comes before the cast, so a number outside 0 to 2 cannot become a
  // ProcessorState without a name.
  if (state == nullptr || *state < 0 || *state > 2) {
    return Undecodable("the reply lacks \"isrunning\" as 0, 1 or 2");
  }
  return static_cast<ProcessorState>(*state);
}

}  // namespace

Result<ProcessorState> Client::IsRunning(std::int32_t cpu) {
  Result<Dictionary> reply = Call({{"isrunning", ""}, {"cpu", cpu}});
  if (!reply) return reply.error();
  return StateOf(*reply);
}

Result<Processors> Client::ProcessorStates() {
  Result<ProcessorCounts> counts = ProcessorInfo();
  if (!counts) return counts.error();
  // Guards the cast below: a count of -1 would become the largest size_t, and resize would throw.
  if (counts->logical_cpu_max <= 0) {
    return Error{ErrorKind::kFailed, "the daemon could not read the processor counts"};
  }
  Processors processors{*counts, {}};
  processors.states.resize(static_cast<std::size_t>(counts->logical_cpu_max), ProcessorState::kUnknown);
  std::optional<Error> undecodable;
  // Request i asks about processor i, and its reply fills states[i]. As in Scan, a malformed reply
  // does not stop the pipeline; the first such error is returned once all replies are in.
  Result<void> done = Pipeline(
      processors.states.size(),
      [](std::size_t i) { return Dictionary{{"isrunning", ""}, {"cpu", static_cast<std::int64_t>(i)}}; },
      [&](std::size_t i, Dictionary& reply) {
        Result<ProcessorState> state = StateOf(reply);
        if (state) {
          processors.states[i] = *state;
        } else if (!undecodable) {
          undecodable = state.error();
        }
      });
  if (!done) return done.error();
  if (undecodable) return *undecodable;
  return processors;
}

Result<void> Client::SetCpuCount(std::int32_t count, bool smt, bool physical_first) {
  // The reply comes under "setcpu", not under the request's key. Both switches go as the integers
  // 1 and 0, since a bool would travel as the separate boolean type of Value.
  return OkReply(Call({{"setcpucount", ""},
                       {"count", count},
                       {"hyper", smt ? 1 : 0},
                       {"prefer_phys", physical_first ? 1 : 0}}),
                 "setcpu", "the daemon could not reach the processors (setcpu FAIL)");
}

Result<void> Client::Throttle(std::int32_t value) {
  return OkReply(Call({{"throttle", ""}, {"enable", value}}), "throttle",
                 "the kernel refused the low-priority I/O throttle value " + std::to_string(value));
}

Result<Sampler> Client::PowerMetrics(std::int32_t sample_interval_ms) {
  Result<Dictionary> reply = Call({{"powermetrics", ""}, {"sample_interval", sample_interval_ms}});
  if (!reply) return reply.error();
  const std::string* tag = reply->GetString("reply_powermetrics");
  if (tag == nullptr || *tag != "reply_powermetrics") {
    return Undecodable("the reply is not tagged \"reply_powermetrics\"");
  }
  if (reply->GetInt64("result") != 1) {
    return Error{ErrorKind::kFailed, "the daemon could not start the power sampler (or has as many tool runs in flight as it allows)"};
  }
  const Value* fd_value = reply->Find("fd");
  const DescriptorRef* fd = fd_value != nullptr ? fd_value->get_if<DescriptorRef>() : nullptr;
  const Value* pid_value = reply->Find("pid");
  const std::int64_t* pid = pid_value != nullptr ? pid_value->get_if<std::int64_t>() : nullptr;
  if (fd == nullptr || !*fd || pid == nullptr) return Undecodable("the reply lacks the sampler's pid and descriptor");
  // The reply holds the only reference: a duplicate is ours to keep.
  const int own = DuplicateDescriptor((*fd)->get());
  if (own < 0) return Error{ErrorKind::kFailed, "cannot keep the sampler's descriptor"};
  return Sampler{*pid, OwnedDescriptor(own)};
}

Result<void> Client::ApplyBoot(const std::string& script, const std::string& install,
                               const std::string& plist, const std::string& gyrotune,
                               const std::string& settings) {
  for (const std::string* text : {&script, &install, &plist, &gyrotune, &settings}) {
    if (HasNul(*text)) return Error{ErrorKind::kInvalidArgument, "a boot argument holds a NUL byte"};
  }
  Result<std::string> outcome = ReplyString(Call({{"applyboot", ""},
                                                 {"script", script},
                                                 {"install", install},
                                                 {"plist", plist},
                                                 {"gyrotune", gyrotune},
                                                 {"settings", settings}}),
                                            "applyboot");
  if (!outcome) return outcome.error();
  if (*outcome == "FAIL") return Error{ErrorKind::kFailed, kToolRunsBusy};
  return {};
}

Result<LegacyHelper> Client::DeleteHelper() {
  Result<std::string> text = ReplyString(Call({{"deletehelper", ""}}), "reply");
  if (!text) return text.error();
  if (*text == "No legacy helper") return LegacyHelper::kNone;
  if (*text == "Legacy helper deleted") return LegacyHelper::kDeleted;
  if (*text == "Legacy helper not removed: too many tool runs") return Error{ErrorKind::kFailed, kToolRunsBusy};
  return Undecodable("unexpected \"reply\": " + *text);
}

Result<void> Client::Quit() {
  // "quit" has no reply, and a refused client sees the same closed connection as an
  // admitted one: a harmless read first shows that the daemon hears us. A denial is an
  // answer too ("quit" is in every grant).
  if (!state_->answered) {
    Result<Dictionary> probe = Call({{"isrunning", ""}, {"cpu", 0}});
    if (!probe && probe.error().kind != ErrorKind::kDenied) return probe.error();
  }
  Result<void> sent = Send({{"quit", ""}});
  if (!sent) return sent;
  return Finish();
}

}  // namespace privhelper
