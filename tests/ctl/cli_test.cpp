// privhelperctl's command line: what each subcommand takes and what it refuses.
#include "ctl/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include <privhelper/client.h>

#include "policy/admission_rules.h"

namespace privhelper::ctl {
namespace {

// Splits at whitespace with no quoting, so a table line can't hold an empty argument or one with a
// space in it. An empty line gives no words at all, which is how the missing subcommand is tested.
std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The second argument is the socket path used when the line has no --socket; the "regions 1" row
// expects to get it back unchanged.
ParseOutcome Parse(const std::string& line) { return ParseCommandLine(Split(line), "/run/x.sock"); }

TEST(CliTest, SubcommandsAndTheirValues) {
  struct Case {
    const char* line;
    void (*check)(const Invocation&);
  };
  const std::vector<Case> cases = {
      {"info 42", [](const Invocation& i) { EXPECT_EQ(i.command, "info"); EXPECT_EQ(i.pid, 42); EXPECT_FALSE(i.json); }},
      {"--json name 7", [](const Invocation& i) { EXPECT_EQ(i.command, "name"); EXPECT_TRUE(i.json); }},
      {"args 7 --json", [](const Invocation& i) { EXPECT_EQ(i.command, "args"); EXPECT_TRUE(i.json); }},
      {"files 7 --socket /tmp/s --timeout 3",
       [](const Invocation& i) { EXPECT_EQ(i.socket_path, "/tmp/s"); EXPECT_EQ(i.timeout_seconds, 3); }},
      {"regions 1", [](const Invocation& i) { EXPECT_EQ(i.socket_path, "/run/x.sock"); EXPECT_EQ(i.timeout_seconds, 30); }},
      {"kill 9", [](const Invocation& i) { EXPECT_EQ(i.pid, 9); EXPECT_EQ(i.signal, 15); }},
      {"kill 9 SIGKILL", [](const Invocation& i) { EXPECT_EQ(i.signal, 9); }},
      {"kill 9 hup", [](const Invocation& i) { EXPECT_EQ(i.signal, 1); }},
      {"kill 9 0", [](const Invocation& i) { EXPECT_EQ(i.signal, 0); }},
      {"renice 5 -5", [](const Invocation& i) { EXPECT_EQ(i.pid, 5); EXPECT_EQ(i.priority, -5); }},
      {"renice 5 19", [](const Invocation& i) { EXPECT_EQ(i.priority, 19); }},
      {"cpus", [](const Invocation& i) { EXPECT_EQ(i.command, "cpus"); }},
      {"set-cpus 2", [](const Invocation& i) { EXPECT_EQ(i.count, 2); EXPECT_FALSE(i.no_smt); EXPECT_FALSE(i.physical_first); }},
      {"set-cpus 4 --no-smt --physical-first",
       [](const Invocation& i) { EXPECT_EQ(i.count, 4); EXPECT_TRUE(i.no_smt); EXPECT_TRUE(i.physical_first); }},
      {"throttle on", [](const Invocation& i) { EXPECT_EQ(i.throttle, 1); }},
      {"throttle off", [](const Invocation& i) { EXPECT_EQ(i.throttle, 0); }},
      {"throttle 2", [](const Invocation& i) { EXPECT_EQ(i.throttle, 2); }},
      {"power", [](const Invocation& i) { EXPECT_EQ(i.interval_ms, 1000); }},
      {"power --interval 250", [](const Invocation& i) { EXPECT_EQ(i.interval_ms, 250); EXPECT_FALSE(i.watch); }},
      {"power --watch --interval 5", [](const Invocation& i) { EXPECT_TRUE(i.watch); EXPECT_EQ(i.interval_ms, 5); }},
      {"boot /s i p g s2",
       [](const Invocation& i) {
         EXPECT_EQ(i.script, "/s");
         EXPECT_EQ(i.install, "i");
         EXPECT_EQ(i.plist, "p");
         EXPECT_EQ(i.gyrotune, "g");
         EXPECT_EQ(i.settings, "s2");
       }},
      {"remove-legacy", [](const Invocation& i) { EXPECT_EQ(i.command, "remove-legacy"); }},
      {"quit", [](const Invocation& i) { EXPECT_EQ(i.command, "quit"); }},
      {"ps", [](const Invocation& i) { EXPECT_EQ(i.command, "ps"); }},
      {"--no-reply raw {}", [](const Invocation& i) { EXPECT_TRUE(i.no_reply); EXPECT_EQ(i.request_json, "{}"); }},
      {"raw {} --no-reply", [](const Invocation& i) { EXPECT_TRUE(i.no_reply); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseOutcome outcome = Parse(c.line);
    ASSERT_EQ(outcome.kind, ParseOutcome::kRun) << outcome.text;
    c.check(outcome.invocation);
  }
}

// A command may wait for polkit's answer (a password prompt) as long as the daemon's
// bound: the clients' defaults outlast it.
TEST(CliTest, DefaultReplyTimeoutsOutlastThePolkitBound) {
  EXPECT_GT(std::chrono::seconds(Invocation{}.timeout_seconds), policy::kDefaultPolkitBound);
  EXPECT_GT(ClientOptions{}.timeout, policy::kDefaultPolkitBound);
}

// An error has to name the problem and also show the usage of the subcommand at hand. Only when no
// known subcommand was given does the general usage line appear, as for the empty line and
// "bogus".
TEST(CliTest, BadArgumentsGiveTheSubcommandsUsage) {
  struct Case {
    const char* line;
    // Part of the expected text. An empty string is found in any text, so rows such as "info -3"
    // and "info 1 2" check only the outcome kind, the prefix and the usage.
    const char* message;
    const char* usage;
  };
  // The PID rows mark both ends of the range: 0 is refused, and so is 2147483648, which is 2^31
  // and one more than a signed 32-bit integer holds.
  const std::vector<Case> cases = {
      {"", "A subcommand is required", "Usage: privhelperctl [OPTIONS] SUBCOMMAND"},
      {"bogus", "unknown subcommand bogus", "Usage: privhelperctl [OPTIONS] SUBCOMMAND"},
      {"info", "PID is required", "Usage: privhelperctl info"},
      {"info abc", "PID", "Usage: privhelperctl info"},
      {"info 0", "PID", "Usage: privhelperctl info"},
      {"info -3", "", "Usage: privhelperctl info"},
      {"info 2147483648", "PID", "Usage: privhelperctl info"},
      {"info 1 2", "", "Usage: privhelperctl info"},
      {"kill 5 FOO", "unknown signal FOO", "Usage: privhelperctl kill"},
      {"kill 5 -1", "", "Usage: privhelperctl kill"},
      {"renice 5", "PRIORITY is required", "Usage: privhelperctl renice"},
      {"renice 5 x", "PRIORITY", "Usage: privhelperctl renice"},
      {"set-cpus 0", "COUNT", "Usage: privhelperctl set-cpus"},
      {"set-cpus 2 --smt", "--smt", "Usage: privhelperctl set-cpus"},
      {"throttle maybe", "on, off or a number", "Usage: privhelperctl throttle"},
      {"power --interval -1", "interval", "Usage: privhelperctl power"},
      {"boot a b c d", "SETTINGS is required", "Usage: privhelperctl boot"},
      {"ps 1", "", "Usage: privhelperctl ps"},
      {"--timeout 0 cpus", "timeout", "Usage: privhelperctl"},
      {"--no-reply cpus", "--no-reply is for raw only", "Usage: privhelperctl cpus"},
      {"raw", "JSON is required", "Usage: privhelperctl raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseOutcome outcome = Parse(c.line);
    ASSERT_EQ(outcome.kind, ParseOutcome::kError);
    // rfind with position 0 can match only at the very start, so this tests for a prefix without
    // searching the rest of the text.
    EXPECT_EQ(outcome.text.rfind("privhelperctl: ", 0), 0u) << outcome.text;
    EXPECT_NE(outcome.text.find(c.message), std::string::npos) << outcome.text;
    EXPECT_NE(outcome.text.find(c.usage), std::string::npos) << outcome.text;
  }
}

TEST(CliTest, HelpForEverySubcommand) {
  // Kept by hand: a new subcommand is covered by this test only once its name is added here.
  const char* subcommands[] = {"info", "name", "args", "files", "regions", "kill", "renice", "cpus",
                               "set-cpus", "throttle", "power", "boot", "remove-legacy", "quit",
                               "ps", "raw"};
  const ParseOutcome top = Parse("--help");
  ASSERT_EQ(top.kind, ParseOutcome::kHelp);
  EXPECT_NE(top.text.find("Exit status: 0 done"), std::string::npos);
  for (const char* sub : subcommands) {
    SCOPED_TRACE(sub);
    // The two spaces before and the one after pin a whole entry in the list. Without them "cpus"
    // would also be found inside "set-cpus".
    EXPECT_NE(top.text.find(std::string("  ") + sub + " "), std::string::npos);
    // No PID or other value is given, yet the outcome must be help: --help wins over the missing
    // arguments that are errors in the test above.
    const ParseOutcome outcome = Parse(std::string(sub) + " --help");
    ASSERT_EQ(outcome.kind, ParseOutcome::kHelp);
    EXPECT_NE(outcome.text.find(std::string("Usage: privhelperctl ") + sub), std::string::npos)
        << outcome.text;
  }
}

}  // namespace
}  // namespace privhelper::ctl
