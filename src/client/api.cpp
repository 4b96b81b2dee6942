// The public client over the connection of client/client.h: requests built and
// replies decoded once, for privhelperctl and every other program.
#include <privhelper/client.h>

#include <deque>
#include <utility>

#include "client/client.h"
#include "platform/linux/process_list.h"
#include "platform/linux/client_socket.h"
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
  }
  return "unknown";
}

std::string DefaultSocketPath() { return std::string(settings::SocketPath); }

// A negative number stands for holding nothing. Holding 5, reset(7) closes 5 and then keeps 7,
// while reset(5) leaves 5 open, since closing it would leave this object with a dead number.
void OwnedDescriptor::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) linux_platform::CloseDescriptor(fd_);
  fd_ = fd;
}

namespace {

// "10 s", or "1500 ms" where the timeout is not whole seconds.
std::string TimeoutText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return std::to_string(timeout.count() / 1000) + " s";
  return std::to_string(timeout.count()) + " ms";
}

}  // namespace

// Lives behind a pointer, so moving a Client hands over the connection, the options and what is
// known of both together. The moved-from Client holds no state, and calling its methods would
// dereference null.
struct Client::State {
  ClientOptions options;
  std::unique_ptr<client::Client> connection;
  // Turned on by the first reply and not turned off again. Lost uses it to tell a refusal from a
  // later disconnection, and Quit to decide whether it must probe first.
  bool answered = false;
  // Set once the connection can carry no more requests; every later call gets it.
  std::optional<Error> broken;

  // The error for a send or await that came to nothing; the connection is done.
  Error Lost(client::AwaitStatus status) {
    // A timeout is reported as such whether or not replies came before; only a closed connection
    // is split by answered. Storing the error makes a timeout final, even though the inner
    // connection could wait again for the same id.
    Error error{ErrorKind::kDisconnected, ""};
    if (status == client::AwaitStatus::kTimeout) {
      error = {ErrorKind::kTimeout, "no reply from privhelperd within " + TimeoutText(options.timeout)};
    } else if (answered) {
      error.message = "privhelperd closed the connection before answering every request";
    } else {
      // A refused client is closed before anything it sent is read: that is all it sees.
      error = {ErrorKind::kRefused, "privhelperd at " + options.socket_path +
                                        " closed the connection without answering: its "
                                        "admission check refused this client"};
    }
    broken = error;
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
  // Success means only that the socket took the connection: a refusal by the daemon comes out in a
  // later call, as kRefused.
  state->connection = client::Client::Connect(options.socket_path, error);
  if (!state->connection) {
    return Error{ErrorKind::kCannotConnect,
                 "cannot connect to " + options.socket_path + ": " + error + "; is privhelperd running?"};
  }
  // With a window of 0, Pipeline could queue nothing and would report the connection as lost, so 0
  // becomes 1: one request at a time.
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

// Keeps at most window requests unanswered and awaits them in the order sent, so take sees indexes
// 0, 1, 2 and so on even if replies arrive out of order. With count 5 and window 2, requests 0 and
// 1 go out together, then each reply taken lets one more out. If the connection is lost, take has
// already run for the earlier replies, so a caller must drop partial results.
Result<void> Client::Pipeline(std::size_t count, const std::function<Dictionary(std::size_t)>& make,
                              const std::function<void(std::size_t, Dictionary&)>& take) {
  State& s = *state_;
  if (s.broken) return *s.broken;
  std::deque<std::uint64_t> in_flight;
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < count) {
    while (sent < count && in_flight.size() < s.options.window) {
      // Queued: the window leaves in one send when the first reply is awaited.
      const std::optional<std::uint64_t> id = s.connection->Queue(make(sent));
      if (!id) break;  // the daemon has gone: the await below says how
      in_flight.push_back(*id);
      ++sent;
    }
    // Reached when a request could not be queued and no earlier one is still out. While some are,
    // they are awaited first, so replies already on their way still reach take.
    if (in_flight.empty()) return s.Lost(client::AwaitStatus::kClosed);
    Dictionary reply;
    const client::AwaitStatus status =
        s.connection->AwaitReply(in_flight.front(), s.options.timeout, reply);
    if (status != client::AwaitStatus::kReply) return s.Lost(status);
    s.answered = true;
    in_flight.pop_front();
    take(received++, reply);
  }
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
  // Success means the bytes were handed to the socket, not that the daemon acted on them. A
  // failure before any reply is classed as kRefused by Lost.
  if (!s.connection->Send(request, false)) return s.Lost(client::AwaitStatus::kClosed);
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

Error Undecodable(std::string message) { return {ErrorKind::kUndecodable, std::move(message)}; }

// Names the process in a failure the daemon answered.
template <typename T>
Result<T> ForProcess(Result<T> result, const char* key, std::int32_t pid) {
  // Only kFailed concerns the process; timeouts, lost connections and malformed replies pass
  // through unchanged. For key "rusage" and pid 42 the message starts "rusage for process 42
  // failed".
  if (!result && result.error().kind == ErrorKind::kFailed) {
    return Error{ErrorKind::kFailed, std::string(key) + " for process " + std::to_string(pid) +
                                         " failed: no such process, or it cannot be read"};
  }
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

// The key serves for asking, for finding the record and for naming a failure. Nothing ties the
// decoder to the key, so change the two together; the same holds for the five methods below.
Result<BsdInfo> Client::PidInfo(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("pidinfo", pid)), "pidinfo", pid, &DecodeBsdInfo);
}

Result<TaskInfo> Client::Task(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("taskinfo", pid)), "taskinfo", pid, &DecodeTaskInfo);
}

Result<TaskAllInfo> Client::TaskAll(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("taskallinfo", pid)), "taskallinfo", pid, &DecodeTaskAllInfo);
}

Result<RusageInfo> Client::Rusage(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("rusage", pid)), "rusage", pid, &DecodeRusageInfo);
}

Result<RegionInfo> Client::Region(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("regioninfo", pid)), "regioninfo", pid, &DecodeRegionInfo);
}

Result<ArgumentBlock> Client::Arguments(std::int32_t pid) {
  return TaggedReply(Call(PidRequest("arguments", pid)), "arguments", pid, &DecodeArgumentBlock);
}

Result<std::string> Client::Name(std::int32_t pid) {
  Result<std::string> name = ReplyString(Call(PidRequest("pidname", pid)), "reply_pidname");
  if (name && name->empty()) {
    return Error{ErrorKind::kFailed, "no name for process " + std::to_string(pid) + ": no such process"};
  }
  return name;
}

Result<std::vector<OpenFile>> Client::OpenFiles(std::int32_t pid) {
  Result<Dictionary> reply = Call(PidRequest("pidfiles", pid));
  if (!reply) return reply.error();
  if (reply->GetInt64("result") != 1) {
    return Error{ErrorKind::kFailed, "pidfiles for process " + std::to_string(pid) + " failed"};
  }
  return DecodeOpenFiles(*reply);
}

// The result may be shorter than pids: of three pids whose second has ended, two records come
// back. Match records by their content, not by position.
Result<std::vector<TaskAllInfo>> Client::Scan(const std::vector<std::int32_t>& pids) {
  std::vector<TaskAllInfo> records;
  records.reserve(pids.size());
  std::optional<Error> undecodable;
  Result<void> done = Pipeline(
      pids.size(), [&](std::size_t i) { return PidRequest("taskallinfo", pids[i]); },
      [&](std::size_t, Dictionary& reply) {
        // take cannot stop the pipeline, so after the first malformed reply the rest are still
        // received and ignored. That leaves no stray replies behind, and the connection stays
        // usable.
        if (undecodable) return;
        Result<const Data*> data = TaggedRecord(reply, "taskallinfo");
        // A process that ended since it was listed fails its query: it is simply gone.
        if (!data) {
          if (data.error().kind != ErrorKind::kFailed) undecodable = data.error();
          return;
        }
        Result<TaskAllInfo> record = DecodeTaskAllInfo(**data);
        if (!record) {
          undecodable = record.error();
          return;
        }
        records.push_back(std::move(*record));
      });
  if (!done) return done.error();
  if (undecodable) return *undecodable;
  return records;
}

Result<std::vector<TaskAllInfo>> Client::ScanAll() {
  std::string error;
  // The list is made by this process, not asked of the daemon, and is a snapshot: processes
  // started later are missing, and those that end meanwhile are skipped by Scan.
  std::optional<std::vector<std::int32_t>> pids = linux_platform::ListProcessIds(error);
  if (!pids) return Error{ErrorKind::kFailed, "cannot list the processes: " + error};
  return Scan(*pids);
}

Result<void> Client::Kill(std::int32_t pid, std::int32_t signal) {
  Result<Dictionary> reply = Call({{"kill", ""}, {"pid", pid}, {"signal", signal}});
  if (!reply) return reply.error();
  const Value* value = reply->Find("kill");
  // Read through Find because 0 means success here, and GetInt64 returns a plain number with no
  // way to mark a missing field.
  const std::int64_t* outcome = value != nullptr ? value->get_if<std::int64_t>() : nullptr;
  if (outcome == nullptr) return Undecodable("the reply lacks the integer \"kill\"");
  if (*outcome != 0) {
    return Error{ErrorKind::kFailed, "could not send signal " + std::to_string(signal) + " to process " +
                                         std::to_string(pid) + ": no such process, or not allowed"};
  }
  return {};
}

Result<void> Client::SetPriority(std::int32_t pid, std::int32_t priority) {
  return OkReply(Call({{"setpriority", ""}, {"pid", pid}, {"priority", priority}}), "setpriority",
                 "could not set the priority of process " + std::to_string(pid) + " to " +
                     std::to_string(priority));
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
  // Checked before the fields, so a sampler that failed to start is reported as kFailed and not as
  // a reply without pid and descriptor.
  if (reply->GetInt64("result") != 1) {
    return Error{ErrorKind::kFailed, "the daemon could not start the power sampler"};
  }
  const Value* fd_value = reply->Find("fd");
  const DescriptorRef* fd = fd_value != nullptr ? fd_value->get_if<DescriptorRef>() : nullptr;
  const Value* pid_value = reply->Find("pid");
  const std::int64_t* pid = pid_value != nullptr ? pid_value->get_if<std::int64_t>() : nullptr;
  if (fd == nullptr || !*fd || pid == nullptr) return Undecodable("the reply lacks the sampler's pid and descriptor");
  // The reply holds the only reference: a duplicate is ours to keep.
  const int own = linux_platform::DuplicateDescriptor((*fd)->get());
  if (own < 0) return Error{ErrorKind::kFailed, "cannot keep the sampler's descriptor"};
  return Sampler{*pid, OwnedDescriptor(own)};
}

Result<void> Client::ApplyBoot(const std::string& script, const std::string& install,
                               const std::string& plist, const std::string& gyrotune,
                               const std::string& settings) {
  for (const std::string* text : {&script, &install, &plist, &gyrotune, &settings}) {
    // Checked before anything is sent, so this error, unlike one from Lost, leaves the connection
    // usable.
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
  return {};
}

Result<LegacyHelper> Client::DeleteHelper() {
  Result<std::string> text = ReplyString(Call({{"deletehelper", ""}}), "reply");
  if (!text) return text.error();
  // Both known texts are successes: having nothing to delete is not an error. They are compared
  // whole, so a reworded answer ends in kUndecodable.
  if (*text == "No legacy helper") return LegacyHelper::kNone;
  if (*text == "Legacy helper deleted") return LegacyHelper::kDeleted;
  return Undecodable("unexpected \"reply\": " + *text);
}

Result<void> Client::Quit() {
  // "quit" has no reply, and a refused client sees the same closed connection as an
  // admitted one: a harmless request first shows that the daemon hears us ("kill"
  // refuses pid 0 without a call).
  if (!state_->answered) {
    // Kill would report the daemon's refusal of pid 0 as an error; Call asks only whether a reply
    // came, whatever it says.
    Result<Dictionary> probe = Call({{"kill", ""}, {"pid", 0}});
    if (!probe) return probe.error();
  }
  Result<void> sent = Send({{"quit", ""}});
  if (!sent) return sent;
  return Finish();
}

}  // namespace privhelper
