#include "ctl/cli.h"

#include <CLI/CLI.hpp>
#include <climits>
#include <sstream>

#include "ctl/format.h"
#include <privhelper/client.h>
#include "privhelper_settings.h"

namespace privhelper::ctl {
namespace {

constexpr const char* kFooter =
    "Exit status: 0 done; 1 the daemon answered that the command failed; 2 bad arguments;\n"
    "3 cannot connect to the daemon's socket; 4 the daemon closed the connection (before\n"
    "any reply: it refused this client); 5 no reply in time; 6 a reply\n"
    "that cannot be decoded; 7 the daemon denied the command (this client's policy file\n"
    "does not grant it: privhelper-clients(5)).";

void AddPid(CLI::App* sub, Invocation& inv) {
  // Starts at 1 because 0 and negative numbers mean process groups, not single processes, when a
  // signal is sent.
  sub->add_option("PID", inv.pid, "process id")->required()->check(CLI::Range(1, INT_MAX));
}

std::string UsageText(const CLI::App& app, const std::string& message) {
  return "privhelperctl: " + message + "\n" + app.help();
}

// CLI11 says only that a subcommand is required when the word given is none.
std::string UnknownSubcommand(const std::vector<std::string>& args, const std::string& message) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // These two options take their value from the next word, which is skipped so that it is not
    // mistaken for a subcommand: in "--socket /tmp/s frob" the unknown word is frob. The form
    // "--socket=/tmp/s" is a single word starting with a dash and is passed over like other
    // options.
    if (args[i] == "--socket" || args[i] == "--timeout") {
      ++i;
    } else if (!args[i].starts_with("-")) {
      return "unknown subcommand " + args[i];
    }
  }
  // Only options were given, so the library's own message is the right one.
  return message;
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const std::string& default_socket) {
  ParseOutcome outcome;
  Invocation& inv = outcome.invocation;
  inv.socket_path = default_socket;

  CLI::App app{"Talks to privhelperd, the privileged helper daemon.", "privhelperctl"};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.add_option("--socket", inv.socket_path, "the daemon's socket")->capture_default_str();
  app.add_option("--timeout", inv.timeout_seconds, "seconds to wait for each reply")
      ->capture_default_str()
      ->check(CLI::Range(1L, 86400L));
  app.add_flag("--json", inv.json, "print JSON for scripts instead of text for people");
  app.add_flag("--no-reply", inv.no_reply, "raw: send without wanting a reply");
  app.set_version_flag("--version", "privhelperctl " + std::string(settings::Version),
                       "print the version and exit");

  std::vector<CLI::App*> subs;
  auto add = [&](const char* name, const char* description) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->fallthrough();  // the options above may also follow the subcommand
    subs.push_back(sub);
    return sub;
  };

  AddPid(add("info", "a process's BSD record, task record and resource usage"), inv);
  AddPid(add("name", "a process's name"), inv);
  AddPid(add("args", "a process's executable, arguments and environment"), inv);
  AddPid(add("files", "a process's open files with their paths"), inv);
  AddPid(add("regions", "a process's lowest memory region (the one the daemon reports)"), inv);

  CLI::App* kill = add("kill", "send a signal to a process (default TERM)");
  AddPid(kill, inv);
  kill->add_option("SIGNAL", inv.signal_text, "name (TERM, SIGTERM) or number")
      ->capture_default_str();

  CLI::App* renice = add("renice", "set a process's scheduling priority (nice value)");
  AddPid(renice, inv);
  renice->add_option("PRIORITY", inv.priority, "-20 (most favourable) to 19")
      ->required()
      ->check(CLI::Range(kMinNice, kMaxNice));

  add("cpus", "the processor counts and each logical processor's state");

  CLI::App* set_cpus = add("set-cpus", "start or stop logical processors until COUNT run");
  set_cpus->add_option("COUNT", inv.count, "logical processors to run, processor 0 included")
      ->required()
      ->check(CLI::Range(1, INT_MAX));
  set_cpus->add_flag("--no-smt", inv.no_smt, "stop every core's second hardware thread");
  set_cpus->add_flag("--physical-first", inv.physical_first,
                     "one thread per core before any second thread");

  CLI::App* throttle = add("throttle", "switch the throttling of low-priority I/O");
  std::string throttle_text;
  throttle->add_option("VALUE", throttle_text, "on, off, or the number to write")->required();

  CLI::App* power = add("power", "run the power sampler once and print its output");
  power->add_option("--interval", inv.interval_ms, "sampling interval in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(0, INT_MAX));
  power->add_flag("--watch", inv.watch, "run it again after each sample until interrupted");

  CLI::App* boot = add("boot", "run a boot-settings script as root with four arguments");
  boot->add_option("SCRIPT", inv.script, "the program to run")->required();
  boot->add_option("INSTALL", inv.install, "its first argument")->required();
  boot->add_option("PLIST", inv.plist, "its second argument")->required();
  boot->add_option("GYROTUNE", inv.gyrotune, "its third argument")->required();
  boot->add_option("SETTINGS", inv.settings, "its fourth argument")->required();

  add("remove-legacy", "remove an older installation of the helper");
  add("quit", "tell the daemon this client is done; it exits when no client is left");
  add("ps", "every process on the machine, from the daemon's records");

  CLI::App* top = add("top", "a live view of the processes by CPU share (q quits)");
  top->add_flag("-b,--batch", inv.batch, "print frames as text instead of the live view");
  top->add_option("-n,--iterations", inv.iterations, "frames to show, then exit (0: until quit)")
      ->check(CLI::Range(0L, LONG_MAX));
  top->add_option("-d,--delay", inv.delay_seconds, "seconds between scans")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 86400.0));
  top->add_option("-s,--sort", inv.sort_key, "cpu, memory, pid, threads or name")
      ->capture_default_str()
      ->check(CLI::IsMember({"cpu", "memory", "pid", "threads", "name"}));
  top->footer(
      "Keys: c m p t n sort by CPU, memory, pid, threads, name; R reverses; / (or u, o) shows only\n"
      "the processes whose user or name holds a text; a shows command lines; k sends a signal and\n"
      "r sets a nice value through the daemon (prompted); arrows, PageUp, PageDown, Home, End\n"
      "scroll; h or ? helps; q quits. Batch frames (-b) keep their columns for scripts.");

  CLI::App* raw = add("raw", "send a request written as JSON and print the reply as JSON");
  raw->add_option("JSON", inv.request_json,
                  "a JSON object; byte data as {\"$data\": \"<hex>\"}")
      ->required();
  raw->footer("A descriptor in the reply prints as {\"$fd\": N}.");

  std::vector<const char*> argv = {"privhelperctl"};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    outcome.kind = ParseOutcome::kHelp;
    outcome.text = app.help();
    return outcome;
  } catch (const CLI::CallForVersion& version) {
    outcome.kind = ParseOutcome::kHelp;
    outcome.text = std::string(version.what()) + "\n";
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.kind = ParseOutcome::kHelp;
    outcome.text = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.kind = ParseOutcome::kError;
    outcome.text = UsageText(app, app.get_subcommands().empty() ? UnknownSubcommand(args, e.what()) : e.what());
    return outcome;
  }

  for (CLI::App* sub : subs) {
    if (sub->parsed()) inv.command = sub->get_name();
  }
  // The usage shown is the chosen subcommand's: help() follows the parsed one.
  auto refuse = [&](const std::string& message) {
    outcome.kind = ParseOutcome::kError;
    outcome.text = UsageText(app, message);
    return outcome;
  };
  if (inv.no_reply && inv.command != "raw") return refuse("--no-reply is for raw only");
  if (inv.json && inv.command == "top") return refuse("top prints text only: --json is not for top");
  if (inv.command == "kill") {
    const std::optional<int> signal = ParseSignal(inv.signal_text);
    if (!signal) return refuse("SIGNAL: unknown signal " + inv.signal_text);
    inv.signal = *signal;
  } else if (inv.command == "throttle") {
    const std::optional<std::int32_t> value = ParseThrottle(throttle_text);
    if (!value) return refuse("VALUE: on, off or a number, not " + throttle_text);
    inv.throttle = *value;
  }
  return outcome;
}

}  // namespace privhelper::ctl
