// privhelperctl: the command-line client of privhelperd.
#include <cstdio>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/commands.h"
#include "privhelper_settings.h"

int main(int argc, char** argv) {
  using namespace privhelper;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ctl::ParseOutcome parsed = ctl::ParseCommandLine(args, std::string(settings::SocketPath));
  parsed.invocation.power_sampler = std::string(settings::PowerSampler);
  // Help goes to standard output with success, so it can be piped; a usage error goes to standard
  // error and stays out of piped output. Only kRun reaches Run, whose result becomes the exit
  // status.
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
