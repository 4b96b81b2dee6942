// privhelperctl: the command-line client of privhelperd.
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/commands.h"
#include "privhelper_settings.h"

// The daemon that judges the files: PRIVHELPERD when set; else one beside this program
// (a build tree holds both in one directory); else the installed one.
std::string DaemonForPolicy() {
  if (const char* named = std::getenv("PRIVHELPERD")) return named;
  std::string self(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
  if (n > 0 && static_cast<std::size_t>(n) < self.size()) {
    self.resize(static_cast<std::size_t>(n));
    const std::string beside = self.substr(0, self.rfind('/') + 1) + "privhelperd";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return std::string(privhelper::settings::DaemonProgram);
}

// `policy check [FILE...]` and `policy show`: the daemon's own loader judges the files
// (privhelperd --check-clients / --show-clients).
int RunPolicy(const std::vector<std::string>& args) {
  using namespace privhelper;
  const bool check = args.size() >= 2 && args[1] == "check";
  const bool show = args.size() == 2 && args[1] == "show";
  if (!check && !show) {
    std::fputs("usage: privhelperctl policy check [FILE...] | privhelperctl policy show\n", stderr);
    return ctl::kExitUsage;
  }
  // Installed set-group-id, this program lends its group to no other: the files are
  // judged with the caller's own ids.
  const gid_t gid = ::getgid();
  const uid_t uid = ::getuid();
  if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    std::fprintf(stderr, "privhelperctl: cannot drop to the caller's ids: %s\n", std::strerror(errno));
    return ctl::kExitFailed;
  }
  const std::string daemon = DaemonForPolicy();
  std::vector<std::string> daemon_args{daemon, check ? "--check-clients" : "--show-clients"};
  daemon_args.insert(daemon_args.end(), args.begin() + 2, args.end());
  std::vector<char*> argv;
  for (std::string& arg : daemon_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(daemon.c_str(), argv.data());
  std::fprintf(stderr,
               "privhelperctl: cannot run %s: %s; policy runs the daemon's own loader: install privhelperd, "
               "or name it with PRIVHELPERD=PATH\n",
               daemon.c_str(), std::strerror(errno));
  return ctl::kExitNoDaemon;
}

int main(int argc, char** argv) {
  using namespace privhelper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  // "policy" may follow the connection options, which it does not use.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket" || args[i] == "--timeout") {
      ++i;
      continue;
    }
    if (args[i] == "--json" || args[i] == "--no-reply") continue;
    if (args[i] == "policy") return RunPolicy(std::vector<std::string>(args.begin() + i, args.end()));
    break;
  }
  ctl::ParseOutcome parsed = ctl::ParseCommandLine(args, std::string(settings::SocketPath));
  parsed.invocation.power_sampler = std::string(settings::PowerSampler);
  switch (parsed.kind) {
    case ctl::ParseOutcome::kHelp:
      std::fputs(parsed.text.c_str(), stdout);
      return ctl::kExitOk;
    case ctl::ParseOutcome::kError:
      std::fputs(parsed.text.c_str(), stderr);
      return ctl::kExitUsage;
    case ctl::ParseOutcome::kRun:
      break;
  }
  return ctl::Run(parsed.invocation, stdout, stderr);
}
