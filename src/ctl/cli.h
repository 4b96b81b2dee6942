// privhelperctl's command line: subcommands, options and their checks, apart from
// any I/O so that every refusal can be tested.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace privhelper::ctl {

// The exit statuses, documented in --help and the manual page.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFailed = 1,     // the daemon answered that the command failed
  kExitUsage = 2,      // bad arguments
  kExitNoDaemon = 3,   // cannot connect to the socket
  kExitRefused = 4,    // the daemon closed the connection (before any reply: refused)
  kExitTimeout = 5,    // no reply within the timeout
  kExitProtocol = 6,   // a reply that cannot be decoded
  kExitDenied = 7,     // the daemon denied the command: this client is not granted it
};

struct Invocation {
  std::string command;  // the subcommand's name, e.g. "info", "set-cpus"
  std::string socket_path;
  long timeout_seconds = 10;
  bool json = false;
  bool no_reply = false;  // raw only

  std::int32_t pid = 0;
  std::string signal_text = "TERM";  // kill
  int signal = 15;
  std::int32_t priority = 0;  // renice
  std::int32_t count = 0;     // set-cpus
  bool no_smt = false;
  bool physical_first = false;
  std::int32_t throttle = 0;
  std::int32_t interval_ms = 1000;  // power
  bool watch = false;               // power: a new run after each until interrupted
  std::string power_sampler;        // the program the daemon was built to run
  std::string script, install, plist, gyrotune, settings;  // boot
  std::string request_json;  // raw
  bool batch = false;            // top
  long iterations = 0;           // top: frames to show, 0 until quit
  double delay_seconds = 1.0;    // top: between scans
  std::string sort_key = "cpu";  // top
};

struct ParseOutcome {
  enum Kind { kRun, kHelp, kError } kind = kRun;
  Invocation invocation;
  std::string text;  // help for kHelp; message and usage for kError
};

// `args` without the program name. `default_socket` is the built-in socket path.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& default_socket);

}  // namespace privhelper::ctl
