#include "ctl/commands.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include "client/process_list.h"
#include "ctl/format.h"
#include "ctl/json.h"
#include "ctl/session.h"
#include "commands/command_identity.h"
#include "ctl/split_scan.h"
#include "base/text_escape.h"
#include "ctl/top.h"
#include "base/fd.h"

namespace privhelper::ctl {
namespace {

// A request that holds none of the command keys with a string value selects nothing:
// the daemon neither acts nor answers.
bool HasAnyCommandKey(const Dictionary& request) {
  for (const auto& command : commands::kCommands) {
    if (request.GetString(command.key) != nullptr) return true;
  }
  return false;
}

std::string CommandKeyList() {
  std::string list;
  for (const auto& command : commands::kCommands) list += (list.empty() ? "" : ", ") + std::string(command.key);
  return list;
}

class Command {
 public:
  // `inv` is kept by reference and must outlive this object. `err` goes to the session alone: the
  // handlers have no direct way to write to it.
  Command(const Invocation& inv, std::FILE* out, std::FILE* err)
      : inv_(inv), out_(out), session_(inv.socket_path, std::chrono::seconds(inv.timeout_seconds), err) {}

  int Run() {
    if (inv_.command == "raw") {
      std::string error;
      raw_request_ = DictionaryFromJson(inv_.request_json, error);
      if (!raw_request_) {
        session_.Fail(kExitUsage, error);
        return session_.status();
      }
      if (!HasAnyCommandKey(*raw_request_)) {
        session_.Fail(kExitUsage, "the request names no command (a key such as \"pidname\" holding a "
                                  "string), so the daemon would neither act on it nor answer; the "
                                  "command keys are " + CommandKeyList());
        return session_.status();
      }
    }
    if (!session_.Connect()) return session_.status();
    const std::string& c = inv_.command;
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
    else if (c == "top") RunTop(inv_, session_, out_, UserName());
    else if (c == "raw") Raw();
    else session_.Fail(kExitUsage, "unknown command " + c);
    std::fflush(out_);
    return session_.status();
  }

 private:
  std::string PidText() const { return std::to_string(inv_.pid); }

  void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), out_); }
  void PrintJson(const Json& json, LineBreaks breaks = LineBreaks::kEscape) {
    Print(DumpJson(json, breaks) + "\n");
  }

  template <typename T>
  std::optional<T> Take(Result<T> result) { return session_.Take(std::move(result)); }
  bool Take(const Result<void>& result) { return session_.Take(result); }
  Client& client() { return session_.client(); }

  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  void Info() {
    const auto bsd = Take(client().PidInfo(inv_.pid));
    if (!bsd) return;
    const auto task = Take(client().Task(inv_.pid));
    if (!task) return;
    const auto rusage = Take(client().Rusage(inv_.pid));
    if (!rusage) return;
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
    const auto name = Take(client().Name(inv_.pid));
    if (!name) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"name", *name}});
    } else {
      Print(EscapeText(*name) + "\n");
    }
  }

  void Args() {
    const auto block = Take(client().Arguments(inv_.pid));
    if (!block) return;
    if (inv_.json) {
      Json json{{"pid", inv_.pid}};
      json.update(ToJson(*block));
      PrintJson(json);
    } else {
      Print(RenderArguments(*block));
    }
  }

  void Files() {
    // The library tells an unknown pid (kNoSuchProcess) from one without open files.
    const auto files = Take(client().OpenFiles(inv_.pid));
    if (!files) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"files", ToJson(*files)}});
    } else {
      Print(RenderOpenFiles(*files));
    }
  }

  void Regions() {
    const auto region = Take(client().Region(inv_.pid));
    if (!region) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"regioninfo", ToJson(*region)}});
    } else {
      Print(RenderRegion(*region, Now()));
    }
  }

  void Kill() {
    const Result<void> sent = client().Kill(inv_.pid, inv_.signal);
    const std::string name = SignalName(inv_.signal);
    if (!sent && (sent.error().kind == ErrorKind::kNoSuchProcess || sent.error().kind == ErrorKind::kNotPermitted)) {
      session_.Fail(kExitFailed, "could not send " + name + " to process " + PidText() + ": " +
                                     (sent.error().kind == ErrorKind::kNoSuchProcess ? "no such process" : "not permitted"));
      return;
    }
    if (!Take(sent)) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"signal", inv_.signal}, {"signal_name", name}, {"kill", 0}});
    } else {
      Print("sent " + name + " to process " + PidText() + "\n");
    }
  }

  // Reports the nice value the process has now, as the daemon reads it back: what the
  // kernel made of the request, not what was asked.
  void Renice() {
    if (!Take(client().SetPriority(inv_.pid, inv_.priority))) return;
    const auto bsd = Take(client().PidInfo(inv_.pid));
    if (!bsd) return;
    if (inv_.json) {
      PrintJson(Json{{"pid", inv_.pid}, {"priority", inv_.priority}, {"setpriority", "OK"}, {"nice", bsd->nice}});
    } else {
      Print("process " + PidText() + ": nice value now " + std::to_string(bsd->nice) + "\n");
    }
  }

  // The daemon's answers as the numbers it sent: 0 unknown, 1 stopped, 2 running.
  static std::vector<std::int64_t> Running(const Processors& processors) {
    std::vector<std::int64_t> running;
    for (ProcessorState state : processors.states) running.push_back(static_cast<std::int64_t>(state));
    return running;
  }

  void Cpus() {
    const auto processors = Take(client().ProcessorStates());
    if (!processors) return;
    if (inv_.json) {
      PrintJson(ProcessorsJson(processors->counts, Running(*processors)));
    } else {
      Print(RenderProcessors(processors->counts, Running(*processors)));
    }
  }

  void SetCpus() {
    if (!Take(client().SetCpuCount(inv_.count, !inv_.no_smt, inv_.physical_first))) return;
    const auto processors = Take(client().ProcessorStates());
    if (!processors) return;
    if (inv_.json) {
      PrintJson(Json{{"count", inv_.count}, {"setcpu", "OK"},
                     {"cpus", ProcessorsJson(processors->counts, Running(*processors))}});
    } else {
      Print(RenderProcessors(processors->counts, Running(*processors)));
    }
  }

  void Throttle() {
    const Result<void> set = client().Throttle(inv_.throttle);
    if (!set && set.error().kind == ErrorKind::kFailed) {
      session_.Fail(kExitFailed, set.error().message + " (the daemon logs why)");
      return;
    }
    if (!Take(set)) return;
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
    auto sampler = Take(client().PowerMetrics(inv_.interval_ms));
    if (!sampler) return false;
    std::string output;
    std::size_t printed = 0;
    // The sampler's lines may name processes: shown escaped, lines kept, a character
    // cut by a read held back until its rest arrives.
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t n = privhelper::RetryEintr([&] { return ::read(sampler->output.get(), buffer, sizeof(buffer)); });
      if (n < 0) {
        session_.Fail(kExitFailed, std::string("reading the sampler's output: ") + std::strerror(errno));
        return false;
      }
      printed += static_cast<std::size_t>(n);
      if (inv_.json) {
        if (n == 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
      const std::size_t ready = n == 0 ? pending.size() : CompleteLength(pending);
      Print(EscapeText(std::string_view(pending).substr(0, ready), LineBreaks::kKeep));
      std::fflush(out_);
      pending.erase(0, ready);
      if (n == 0) break;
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
      PrintJson(Json{{"pid", sampler->pid}, {"output", output}}, LineBreaks::kKeep);
      std::fflush(out_);
    }
    return true;
  }

  void Boot() {
    if (!Take(client().ApplyBoot(inv_.script, inv_.install, inv_.plist, inv_.gyrotune, inv_.settings))) {
      return;
    }
    if (inv_.json) {
      PrintJson(Json{{"applyboot", "OK"}});
    } else {
      Print("the daemon ran " + EscapeText(inv_.script) + " and it has ended (its outcome is not reported)\n");
    }
  }

  void RemoveLegacy() {
    const auto outcome = Take(client().DeleteHelper());
    if (!outcome) return;
    const std::string text = *outcome == LegacyHelper::kDeleted ? "Legacy helper deleted" : "No legacy helper";
    if (inv_.json) {
      PrintJson(Json{{"reply", text}});
    } else {
      Print(text + "\n");
    }
  }

  void Quit() {
    if (!Take(client().Quit())) return;
    if (inv_.json) PrintJson(Json{{"quit", true}});
  }

  void Ps() {
    std::string error;
    const std::optional<std::vector<std::int32_t>> pids = client::ListProcessIds(error);
    if (!pids) return session_.Fail(kExitFailed, "cannot list the processes: " + error);
    const auto records = Take(ScanOverConnections(
        client(), session_.options(), *pids, ScanConnections(pids->size(), UsableProcessors())));
    if (!records) return;
    std::vector<PsRow> rows;
    rows.reserve(records->size());
    for (const TaskAllInfo& record : *records) rows.push_back(ToPsRow(record));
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
    const Dictionary& request = *raw_request_;
    if (inv_.no_reply) {
      // Stay alive until the daemon is done with us: it admits live processes only.
      Take(client().Send(request)) && Take(client().Finish());
      return;
    }
    const auto reply = Take(client().Call(request));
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
