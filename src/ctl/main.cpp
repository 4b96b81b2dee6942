// privhelperctl: the command-line client of privhelperd.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/commands.h"
#include "privhelper_settings.h"

// `policy check [FILE...]` and `policy show`: the daemon's own loader judges the files
// (privhelperd --check-clients / --show-clients; PRIVHELPERD names another daemon).
int RunPolicy(const std::vector<std::string>& args) {
  using namespace privhelper;
  const bool check = args.size() >= 2 && args[1] == "check";
  const bool show = args.size() == 2 && args[1] == "show";
  if (!check && !show) {
    std::fputs("usage: privhelperctl policy check [FILE...] | privhelperctl policy show\n", stderr);
    return ctl::kExitUsage;
  }
  const char* override_path = std::getenv("PRIVHELPERD");
  const std::string daemon = override_path != nullptr ? override_path : std::string(settings::DaemonProgram);
  std::vector<std::string> daemon_args{daemon, check ? "--check-clients" : "--show-clients"};
  daemon_args.insert(daemon_args.end(), args.begin() + 2, args.end());
  std::vector<char*> argv;
  for (std::string& arg : daemon_args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(daemon.c_str(), argv.data());
  std::fprintf(stderr, "privhelperctl: cannot run %s: %s\n", daemon.c_str(), std::strerror(errno));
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
