/*
 * Carries out one parsed command against the daemon: it sends request dictionaries over the
 * socket, decodes the replies and prints them as text or JSON. The free Run builds a Command,
 * whose own Run connects the session and then picks a handler by the subcommand's name. A handler
 * sends through the session, checks and decodes what comes back, and prints to `out` only when
 * that succeeded. Failures are recorded in the session, so a handler simply returns after one, and
 * the session's status becomes the exit status at the end.
 */
#include "ctl/commands.h"

#include <dirent.h>
#include <pwd.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "ctl/format.h"
#include "ctl/json.h"
#include "ctl/records.h"
#include "ctl/session.h"
#include "platform/linux/sys.h"

namespace privhelper::ctl {
namespace {

// One invocation's state, used for a single Run. The helpers that return null, nullopt or false
// have already recorded the failure in the session, so a handler that gets one must return without
// reporting it again.
class Command {
 public:
  // `inv` is kept by reference and must outlive this object. `err` goes to the session alone: the
  // handlers have no direct way to write to it.
  Command(const Invocation& inv, std::FILE* out, std::FILE* err)
      : inv_(inv), out_(out), session_(inv.socket_path, std::chrono::seconds(inv.timeout_seconds), err) {}

  int Run() {
    // The JSON of a raw request is parsed before connecting, so that a malformed one gives
    // kExitUsage even when no daemon is listening.
    if (inv_.command == "raw") {
      std::string error;
      raw_request_ = DictionaryFromJson(inv_.request_json, error);
      if (!raw_request_) {
        session_.Fail(kExitUsage, error);
        return session_.status();
      }
    }
    if (!session_.Connect()) return session_.status();
    const std::string& c = inv_.command;
    // These names must agree with what the command line parser stores in Invocation::command. A
    // name missing here ends in the last branch with kExitUsage, after the connection has been
    // made.
    if (c == "info") Info();
    else if (c == "name") Name();
    else if (c == "args") Args();
    else if (c == "files") Files();
    else if (c == "regions") Regions();
    else if (c == "kill") Kill();
    else if (c == "renice") Renice();
    else if (c == "cpus") Cpus();
    else if (c == "set-cpus") SetCpus();
    else if (c == "throttle") Throttle();
    else if (c == "power") Power();
    else if (c == "boot") Boot();
    else if (c == "remove-legacy") RemoveLegacy();
    else if (c == "quit") Quit();
    else if (c == "ps") Ps();
    else if (c == "raw") Raw();
    else session_.Fail(kExitUsage, "unknown command " + c);
    std::fflush(out_);
    return session_.status();
  }

 private:
  std::string PidText() const { return std::to_string(inv_.pid); }
  // The request's name is itself a key, beside its parameters: "pidname" for process 42 becomes an
  // entry "pidname" and an entry "pid" holding 42.
  Dictionary PidRequest(const char* key) const { return {{key, ""}, {"pid", inv_.pid}}; }

  // Written by length rather than as a C string, so that a NUL byte inside the text does not cut
  // it short.
  void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }
  void PrintJson(const Json& json) {
    // Indent -1 keeps the value on one line. Process names, arguments and paths may hold bytes
    // that are not UTF-8; the default handler would throw on them, while `replace` puts U+FFFD in
    // their place.
    Print(json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  }

  // The bytes of a tagged reply, or nothing when it failed (told once).
  const Data* Record(const Dictionary& reply, const char* key) {
    // Callers keep the reply alive until they have decoded the returned bytes. A query that the
    // daemon reports as failed gives kExitFailed, a reply of the wrong shape kExitProtocol.
    const TaggedData tagged = TaggedRecord(reply, key);
    if (tagged.outcome == TaggedData::kFailed) {
      session_.Fail(kExitFailed, std::string(key) + " for process " + PidText() +
                                     " failed: no such process, or it cannot be read");
    } else if (tagged.outcome == TaggedData::kMalformed) {
      session_.Fail(kExitProtocol, tagged.error);
    }
    return tagged.data;
  }

  // Turns a decoder's empty result into kExitProtocol with the decoder's own message. A caller may
  // dereference `value` only after this returned true.
  template <typename T>
  bool Decoded(const std::optional<T>& value, const std::string& error) {
    if (!value) session_.Fail(kExitProtocol, "cannot decode the reply: " + error);
    return value.has_value();
  }

  // An empty string counts as present and is returned as such; Name tests for it itself, because
  // there it has a meaning.
  std::optional<std::string> ReplyString(const Dictionary& reply, const char* key) {
    const std::string* text = reply.GetString(key);
    if (text == nullptr) {
      session_.Fail(kExitProtocol, std::string("the reply lacks the string \"") + key + "\"");
      return std::nullopt;
    }
    return *text;
  }

  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  void Info() {
    // The index ties everything together: keys[i] names request i and replies[i] receives its
    // answer, so the order here must match the uses below.
    const char* keys[] = {"pidinfo", "taskinfo", "rusage"};
    Dictionary replies[3];
    if (!session_.Pipeline(
            3, [&](std::size_t i) { return PidRequest(keys[i]); },
            [&](std::size_t i, Dictionary& reply) { replies[i] = std::move(reply); })) {
      return;
    }
    // Each step runs only if the one before gave bytes. A process that does not exist fails all
    // three queries but is reported once, for "pidinfo".
    const Data* bsd_bytes = Record(replies[0], "pidinfo");
    const Data* task_bytes = bsd_bytes ? Record(replies[1], "taskinfo") : nullptr;
    const Data* rusage_bytes = task_bytes ? Record(replies[2], "rusage") : nullptr;
    if (rusage_bytes == nullptr) return;
    std::string error;
    // All three records are decoded before anything is printed, so a bad last record leaves no
    // half-finished output.
    const auto bsd = DecodeBsdInfo(*bsd_bytes, error);
    if (!Decoded(bsd, error)) return;
    const auto task = DecodeTaskInfo(*task_bytes, error);
    if (!Decoded(task, error)) return;
    const auto rusage = DecodeRusageInfo(*rusage_bytes, error);
    if (!Decoded(rusage, error)) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid},
                     {"pidinfo", ToJson(*bsd)},
                     {"taskinfo", ToJson(*task)},
                     {"rusage", ToJson(*rusage)}});
      return;
    }
    const std::int64_t now = Now();
    Print(RenderFields("pidinfo", *bsd, now) + "\n" + RenderFields("taskinfo", *task, now) + "\n" +
          RenderFields("rusage", *rusage, now));
  }

  void Name() {
    std::optional<Dictionary> reply = session_.Call(PidRequest("pidname"));
    if (!reply) return;
    std::optional<std::string> name = ReplyString(*reply, "reply_pidname");
    if (!name) return;
    // This reply has no separate result flag: an empty name is the sign of failure. It does not
    // say why, hence the question mark in the message.
    if (name->empty()) {
      session_.Fail(kExitFailed, "no name for process " + PidText() + ": no such process?");
      return;
    }
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"name", *name}});
    } else {
      Print(*name + "\n");
    }
  }

  void Args() {
    std::optional<Dictionary> reply = session_.Call(PidRequest("arguments"));
    if (!reply) return;
    const Data* bytes = Record(*reply, "arguments");
    if (bytes == nullptr) return;
    std::string error;
    const auto block = DecodeArgumentBlock(*bytes, error);
    if (!Decoded(block, error)) return;
    if (inv_.json) {
      Json json{{"pid", inv_.pid}};
      // The block's keys are merged in beside "pid", so executable, arguments and environment sit
      // at the top level instead of under a key of their own.
      json.update(ToJson(*block));
      PrintJson(json);
    } else {
      Print(RenderArguments(*block));
    }
  }

  void Files() {
    // "pidfiles" answers an unknown pid with two empty lists: the name tells them apart.
    Dictionary replies[2];
    // Index 0 asks for the name and index 1 for the files; the checks below rely on that order.
    const Dictionary requests[] = {PidRequest("pidname"), PidRequest("pidfiles")};
    if (!session_.Pipeline(
            2, [&](std::size_t i) { return requests[i]; },
            [&](std::size_t i, Dictionary& reply) { replies[i] = std::move(reply); })) {
      return;
    }
    // Only a name that is present and empty means that the process is missing. If the string is
    // absent, the decision is left to the "result" of the files query.
    const std::string* name = replies[0].GetString("reply_pidname");
    if (name != nullptr && name->empty()) {
      session_.Fail(kExitFailed, "no process " + PidText());
      return;
    }
    if (replies[1].GetInt64("result") != 1) {
      session_.Fail(kExitFailed, "pidfiles for process " + PidText() + " failed");
      return;
    }
    std::string error;
    const auto files = DecodeOpenFiles(replies[1], error);
    if (!Decoded(files, error)) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"files", ToJson(*files)}});
    } else {
      Print(RenderOpenFiles(*files));
    }
  }

  // The request carries only the pid and no address, and the single record in the reply is shown.
  void Regions() {
    std::optional<Dictionary> reply = session_.Call(PidRequest("regioninfo"));
    if (!reply) return;
    const Data* bytes = Record(*reply, "regioninfo");
    if (bytes == nullptr) return;
    std::string error;
    const auto region = DecodeRegionInfo(*bytes, error);
    if (!Decoded(region, error)) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"regioninfo", ToJson(*region)}});
    } else {
      Print(RenderRegion(*region, Now()));
    }
  }

  void Kill() {
    std::optional<Dictionary> reply =
        session_.Call({{"kill", ""}, {"pid", inv_.pid}, {"signal", inv_.signal}});
    if (!reply) return;
    // Zero means success here, so an absent or non-integer entry must be told apart from a real 0.
    // That is why the value is looked up and its type tested.
    const Value* value = reply->Find("kill");
    const std::int64_t* outcome = value != nullptr ? value->get_if<std::int64_t>() : nullptr;
    if (outcome == nullptr) {
      session_.Fail(kExitProtocol, "the reply lacks the integer \"kill\"");
      return;
    }
    // The name comes without the SIG prefix: 15 reads "TERM". A number outside the table is shown
    // as digits.
    const std::string name = SignalName(inv_.signal);
    if (*outcome != 0) {
      session_.Fail(kExitFailed, "could not send " + name + " to process " + PidText() +
                                     ": no such process, or not allowed");
      return;
    }
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"signal", inv_.signal}, {"signal_name", name}, {"kill", 0}});
    } else {
      Print("sent " + name + " to process " + PidText() + "\n");
    }
  }

  void Renice() {
    std::optional<Dictionary> reply =
        session_.Call({{"setpriority", ""}, {"pid", inv_.pid}, {"priority", inv_.priority}});
    if (!reply) return;
    // The reply reuses the request's key for its outcome. Only "OK" is success; any other text
    // leads to the same failure message.
    std::optional<std::string> outcome = ReplyString(*reply, "setpriority");
    if (!outcome) return;
    if (*outcome != "OK") {
      session_.Fail(kExitFailed, "could not set the priority of process " + PidText() + " to " +
                                     std::to_string(inv_.priority));
      return;
    }
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"priority", inv_.priority}, {"setpriority", "OK"}});
    } else {
      Print("process " + PidText() + ": priority set to " + std::to_string(inv_.priority) + "\n");
    }
  }

  // The counts, then every logical processor's state, pipelined.
  bool ReadProcessors(ProcessorCounts& counts, std::vector<std::int64_t>& running) {
    // The counts need a round trip of their own, because they decide how many "isrunning" requests
    // follow. On false the two output parameters may be partly filled, and callers drop them.
    std::optional<Dictionary> reply = session_.Call({{"requestcpuinfo", ""}});
    if (!reply) return false;
    std::string error;
    const auto decoded = DecodeProcessorCounts(*reply, error);
    if (!Decoded(decoded, error)) return false;
    counts = *decoded;
    // A negative count would become a huge size in the cast below, and zero would leave no
    // processor to ask about.
    if (counts.logical_cpu_max <= 0) {
      session_.Fail(kExitFailed, "the daemon could not read the processor counts");
      return false;
    }
    // With logical_cpu_max 4 this makes four zeros, and the pipeline then asks for cpu 0 to 3.
    // Each reply overwrites its own slot; a value other than 1 or 2 is later shown as unknown.
    running.assign(static_cast<std::size_t>(counts.logical_cpu_max), 0);
    return session_.Pipeline(
        running.size(),
        [](std::size_t i) { return Dictionary{{"isrunning", ""}, {"cpu", static_cast<std::int64_t>(i)}}; },
        [&](std::size_t i, Dictionary& r) { running[i] = r.GetInt64("isrunning"); });
  }

  void Cpus() {
    ProcessorCounts counts;
    std::vector<std::int64_t> running;
    if (!ReadProcessors(counts, running)) return;
    if (inv_.json) {
      PrintJson(ProcessorsJson(counts, running));
    } else {
      Print(RenderProcessors(counts, running));
    }
  }

  void SetCpus() {
    // The first flag is sent inverted: no_smt true travels as "hyper" 0, and false as 1. Both
    // flags go as integers, not as booleans.
    std::optional<Dictionary> reply = session_.Call({{"setcpucount", ""},
                                                     {"count", inv_.count},
                                                     {"hyper", inv_.no_smt ? 0 : 1},
                                                     {"prefer_phys", inv_.physical_first ? 1 : 0}});
    if (!reply) return;
    std::optional<std::string> outcome = ReplyString(*reply, "setcpu");
    if (!outcome) return;
    if (*outcome != "OK") {
      session_.Fail(kExitFailed, "the daemon could not reach the processors (setcpu FAIL)");
      return;
    }
    // The processors are read again after the change, so the output shows the state reached and
    // not merely the count asked for. If that reading fails, the command fails although the daemon
    // has already answered OK.
    ProcessorCounts counts;
    std::vector<std::int64_t> running;
    if (!ReadProcessors(counts, running)) return;
    if (inv_.json) {
      PrintJson(Json{{"count", inv_.count}, {"setcpu", "OK"}, {"cpus", ProcessorsJson(counts, running)}});
    } else {
      Print(RenderProcessors(counts, running));
    }
  }

  void Throttle() {
    // The number goes out as given, so values other than 0 and 1 reach the daemon too, and
    // accepting them is left to the other side.
    std::optional<Dictionary> reply = session_.Call({{"throttle", ""}, {"enable", inv_.throttle}});
    if (!reply) return;
    std::optional<std::string> outcome = ReplyString(*reply, "throttle");
    if (!outcome) return;
    if (*outcome != "OK") {
      session_.Fail(kExitFailed, "the kernel refused the low-priority I/O throttle value " +
                                     std::to_string(inv_.throttle) + " (the daemon logs why)");
      return;
    }
    if (inv_.json) {
      PrintJson(Json{{"enable", inv_.throttle}, {"throttle", "OK"}});
    } else {
      Print("low-priority I/O throttle set to " + std::to_string(inv_.throttle) + "\n");
    }
  }

  // With `watch` each round is a new request and a new sampler run. The loop ends only when a run
  // fails or the process is interrupted; in JSON mode every run prints an object on a line of its
  // own.
  void Power() {
    do {
      if (!PowerRun()) return;
    } while (inv_.watch);
  }

  // One sampler run streamed to its end; false when it failed (told).
  bool PowerRun() {
    std::optional<Dictionary> reply =
        session_.Call({{"powermetrics", ""}, {"sample_interval", inv_.interval_ms}});
    if (!reply) return false;
    // Without the tag this is not an answer to the request, which is a protocol error. With the
    // tag but a result other than 1, the daemon understood and failed.
    const std::string* tag = reply->GetString("reply_powermetrics");
    if (tag == nullptr || reply->GetInt64("result") != 1) {
      session_.Fail(tag == nullptr ? kExitProtocol : kExitFailed,
                    "the daemon could not start the power sampler");
      return false;
    }
    // Two things can be missing: a value of descriptor type under "fd", and a descriptor inside
    // that value. `reply` stays in scope for the whole read loop, which keeps using the descriptor
    // found here.
    const Value* fd_value = reply->Find("fd");
    const DescriptorRef* fd = fd_value != nullptr ? fd_value->get_if<DescriptorRef>() : nullptr;
    if (fd == nullptr || !*fd) {
      session_.Fail(kExitProtocol, "the reply carries no descriptor");
      return false;
    }
    std::string output;
    std::size_t printed = 0;
    char buffer[65536];
    for (;;) {
      // A read broken off by a signal is repeated. Zero means that every writer has closed its end
      // of the pipe, which is the normal end of a run.
      const ssize_t n = linux_platform::RetryEintr([&] { return ::read((*fd)->get(), buffer, sizeof(buffer)); });
      if (n == 0) break;
      if (n < 0) {
        session_.Fail(kExitFailed, std::string("reading the sampler's output: ") + std::strerror(errno));
        return false;
      }
      // Counted in both modes, since `output` stays empty in text mode and could not show whether
      // anything arrived.
      printed += static_cast<std::size_t>(n);
      // JSON needs the whole output as one string, so it is gathered until the end. Text is passed
      // on piece by piece and flushed, so that it appears while the sampler is still running.
      if (inv_.json) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), out_);
        std::fflush(out_);
      }
    }
    // The daemon answers as soon as the child exists; a program that could not be
    // started shows only as a pipe that ends empty.
    if (printed == 0) {
      session_.Fail(kExitFailed, "the power sampler printed nothing: privhelperd runs " +
                                     (inv_.power_sampler.empty() ? std::string("its built-in sampler")
                                                                 : inv_.power_sampler) +
                                     "; is it installed and executable?");
      return false;
    }
    if (inv_.json) {
      // This "pid" is taken from the daemon's reply; the command line's pid plays no part in this
      // command.
      PrintJson(Json{{"pid", reply->GetInt64("pid")}, {"output", output}});
      // Under `watch` the flush at the end of Run comes only after the last round, so each object
      // is pushed out here.
      std::fflush(out_);
    }
    return true;
  }

  void Boot() {
    std::optional<Dictionary> reply = session_.Call({{"applyboot", ""},
                                                     {"script", inv_.script},
                                                     {"install", inv_.install},
                                                     {"plist", inv_.plist},
                                                     {"gyrotune", inv_.gyrotune},
                                                     {"settings", inv_.settings}});
    if (!reply) return;
    std::optional<std::string> outcome = ReplyString(*reply, "applyboot");
    if (!outcome) return;
    // The outcome text is not judged: JSON passes it on as it came, and neither form of output
    // sets a failure status because of it.
    if (inv_.json) {
      PrintJson(Json{{"applyboot", *outcome}});
    } else {
      Print("the daemon ran " + inv_.script + " and it has ended (its outcome is not reported)\n");
    }
  }

  void RemoveLegacy() {
    std::optional<Dictionary> reply = session_.Call({{"deletehelper", ""}});
    if (!reply) return;
    // Whatever the daemon says is printed unchanged and not interpreted, so the text does not
    // influence the exit status.
    std::optional<std::string> text = ReplyString(*reply, "reply");
    if (!text) return;
    if (inv_.json) {
      PrintJson(Json{{"reply", *text}});
    } else {
      Print(*text + "\n");
    }
  }

  void Quit() {
    // "quit" has no reply, and a refused client sees the same closed connection as an
    // accepted one: a harmless request first shows that the daemon hears us ("kill"
    // refuses pid 0 without a call).
    if (!session_.Call({{"kill", ""}, {"pid", 0}})) return;
    if (!session_.client().Send({{"quit", ""}}, false)) {
      session_.Lost(client::AwaitStatus::kClosed);
      return;
    }
    // The closing of the connection is the only confirmation there is. If it is still open when
    // the timeout ends, the command reports a timeout instead of success.
    if (!session_.client().FinishAndWaitClosed(session_.timeout())) {
      session_.Lost(client::AwaitStatus::kTimeout);
      return;
    }
    // Success is silent in text mode; only JSON prints something.
    if (inv_.json) PrintJson(Json{{"quit", true}});
  }

  void Ps() {
    std::vector<std::int32_t> pids;
    if (DIR* dir = ::opendir("/proc")) {
      while (const dirent* entry = ::readdir(dir)) {
        // Processes are the entries whose whole name is a positive number. "123" is taken; "self"
        // fails to parse, "12ab" stops before its end, and a number too large for 32 bits gives an
        // error code.
        const std::string_view name = entry->d_name;
        std::int32_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
      }
      ::closedir(dir);
    } else {
      session_.Fail(kExitFailed, std::string("cannot list /proc: ") + std::strerror(errno));
      return;
    }
    std::vector<PsRow> rows;
    rows.reserve(pids.size());
    // A bad record does not stop the pipeline; it is noted here and judged after the remaining
    // replies have been handled. One such record fails the whole listing, so no incomplete table
    // is printed.
    bool undecodable = false;
    std::string error;
    // The callback ignores the index because each record carries its own pid. The order of `rows`
    // does not matter either, as both output functions sort them.
    const bool complete = session_.Pipeline(
        pids.size(), [&](std::size_t i) { return Dictionary{{"taskallinfo", ""}, {"pid", pids[i]}}; },
        [&](std::size_t, Dictionary& reply) {
          // A process that ended since the listing fails its query: it is simply gone.
          const TaggedData tagged = TaggedRecord(reply, "taskallinfo");
          if (tagged.outcome == TaggedData::kFailed) return;
          if (tagged.outcome == TaggedData::kMalformed) {
            error = tagged.error;
            undecodable = true;
            return;
          }
          const auto record = DecodeTaskAllInfo(*tagged.data, error);
          if (!record) {
            undecodable = true;
            return;
          }
          rows.push_back(ToPsRow(*record));
        });
    if (!complete) return;
    if (undecodable) {
      session_.Fail(kExitProtocol, "cannot decode the reply: " + error);
      return;
    }
    if (inv_.json) {
      PrintJson(PsJson(std::move(rows), UserName()));
    } else {
      Print(RenderPs(std::move(rows), UserName()));
    }
  }

  // The returned function captures `this` and must not outlive the Command. Names are cached by
  // uid, since many processes share a user and a lookup may read files or ask a name service.
  UserLookup UserName() {
    return [this](std::uint32_t uid) {
      auto it = users_.find(uid);
      if (it != users_.end()) return it->second;
      // The number is the fallback: uid 1000 without an entry shows as "1000", and that result is
      // cached as well.
      std::string name = std::to_string(uid);
      passwd entry{};
      passwd* found = nullptr;
      char buffer[4096];
      // An unknown uid returns 0 with `found` null, so both are tested. An entry too long for the
      // buffer gives an error and ends in the numeric fallback. pw_name points into `buffer`, so
      // it is copied into `name` before the buffer goes away.
      if (::getpwuid_r(uid, &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) {
        name = found->pw_name;
      }
      users_.emplace(uid, name);
      return name;
    };
  }

  void Raw() {
    // Dereferencing is valid because Run returns before reaching this handler when the JSON could
    // not be parsed.
    const Dictionary& request = *raw_request_;
    if (inv_.no_reply) {
      // Stay alive until the daemon is done with us: it admits live processes only.
      if (!session_.client().Send(request, false) ||
          !session_.client().FinishAndWaitClosed(session_.timeout())) {
        session_.Fail(kExitTimeout, "privhelperd kept the connection open for " +
                                        std::to_string(inv_.timeout_seconds) + " s");
      }
      return;
    }
    // The reply is printed in full without a look at its contents, so a failure reported inside it
    // does not change the exit status.
    std::optional<Dictionary> reply = session_.Call(request);
    if (reply) Print(ctl::ToJson(Value(std::move(*reply))) + "\n");
  }

  const Invocation& inv_;
  std::FILE* out_;
  Session session_;
  std::map<std::uint32_t, std::string> users_;
  // Set only for "raw", before the connection is made; empty for the other commands.
  std::optional<Dictionary> raw_request_;
};

}  // namespace

int Run(const Invocation& invocation, std::FILE* out, std::FILE* err) {
  return Command(invocation, out, err).Run();
}

}  // namespace privhelper::ctl
