#include "tools/boot_script.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/fake_child_processes.h"
#include "fakes/fake_signal_masks.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeChildProcesses;
using testing::FakeLog;
using testing::FakeSignalMasks;
using testing::RecordingConnection;
using testing::SpawnCall;
using testing::SpawnCalls;

// A non-zero pattern, so that a mask handed to the child or put back afterwards cannot be mistaken
// for an empty one.
constexpr long kMaskBefore = 0x5a5a;
// Signal n is bit n - 1 of the mask word, so signal 1 is bit 0.
constexpr long kChildExitBit = 1L << (SIGCHLD_SIGNUM - 1);

// What a boot script run uses, writing one journal.
struct BootFakes {
  SpawnCalls calls;
  FakeChildProcesses children{calls};
  FakeSignalMasks masks{calls};
  testing::FakeToolRuns tool_runs;
  void Run(FakeLog& log, const Request& request, Connection& remote) {
    HandleApplyBoot(children, tool_runs.runs, masks, log, request, remote);
  }
};

// The four arguments have different values, so two of them swapped on the way to the program would
// show up in the comparison.
Dictionary FullRequest(const std::string& script) {
  return {{"applyboot", ""}, {"script", script}, {"install", "in"}, {"plist", "pl"},
          {"gyrotune", "gy"}, {"settings", "se"}};
}

// Copies the items in their order. With the default Null the key is dropped; with another value it
// is replaced in its old place. A key the request lacks is not added, and Null itself cannot be
// put in as a value.
Dictionary Without(Dictionary request, const std::string& key, Value replacement = Null{}) {
  Dictionary out;
  for (const auto& [k, v] : request.items()) {
    if (k != key) {
      out.Set(k, v);
    } else if (!std::holds_alternative<Null>(replacement.v)) {
      out.Set(k, replacement);
    }
  }
  return out;
}

// The child-exit signal blocked (the mask before kept), the script started with the
// mask before, waited for through its pidfd, which is then closed, and the mask put back.
std::vector<SpawnCall> RunCalls(const std::vector<std::string>& argv, bool created) {
  std::vector<SpawnCall> calls = {{"pthread_sigmask", {}, {SIG_BLOCK_HOW, kChildExitBit, 1}}};
  // The program name is journaled twice: first as the file to look up, then as argv[0]. Argument i
  // of the vector is therefore found at strings[i + 1].
  std::vector<std::string> strings{argv[0]};
  strings.insert(strings.end(), argv.begin(), argv.end());
  calls.push_back({"pidfd_spawnp", strings, {kMaskBefore}});
  // A failed spawn leaves no pidfd to wait for or close, but the mask must still be restored. The
  // 55 has to match the pidfd number that the process fake gives out.
  if (created) {
    calls.push_back({"waitid", {}, {P_PIDFD_IDTYPE, 55, WEXITED_OPTIONS}});
    calls.push_back({"close", {}, {55}});
  }
  calls.push_back({"pthread_sigmask", {}, {SIG_SETMASK_HOW, kMaskBefore, 0}});
  return calls;
}

struct BootCase {
  const char* name;
  Dictionary request;
  int spawn_error;  // what pidfd_spawnp returns
  std::vector<std::string> log;
  // Empty means that not even the signal mask may be touched.
  std::vector<SpawnCall> calls;
};

TEST(BootScriptTest, RunsWaitsAndAlwaysAnswersOk) {
  // A shell would split, expand or run parts of this. It must arrive as one argument, and in the
  // log only its newline changes form.
  const std::string odd = "a b \"q\" 'x' $HOME ; `id` $(id)\nnext";
  // Two kinds of refusal differ here: an empty script is logged but not run, whereas a missing key
  // or a value of the wrong type leaves neither a log line nor a call.
  const std::vector<BootCase> cases = {
      {"runs with the four arguments, waits, restores the mask",
       FullRequest("/opt/boot.sh"),
       0,
       {R"(cmd: "/opt/boot.sh" "in" "pl" "gy" "se")"},
       RunCalls({"/opt/boot.sh", "in", "pl", "gy", "se"}, true)},
      {"a name without a slash is handed on for the search",
       FullRequest("boot"),
       0,
       {R"(cmd: "boot" "in" "pl" "gy" "se")"},
       RunCalls({"boot", "in", "pl", "gy", "se"}, true)},
      {"shell characters pass unchanged",
       Without(FullRequest("/opt/boot.sh"), "plist", Value(odd)),
       0,
       {"cmd: \"/opt/boot.sh\" \"in\" \"a b \"q\" 'x' $HOME ; `id` $(id)\\nnext\" \"gy\" \"se\""},
       RunCalls({"/opt/boot.sh", "in", odd, "gy", "se"}, true)},
      {"child not created: no wait, mask restored, still OK",
       FullRequest("/opt/boot.sh"),
       EAGAIN,
       {R"(cmd: "/opt/boot.sh" "in" "pl" "gy" "se")"},
       RunCalls({"/opt/boot.sh", "in", "pl", "gy", "se"}, false)},
      {"empty script: logged, nothing run", FullRequest(""), 0,
       {R"(cmd: "" "in" "pl" "gy" "se")"}, {}},
      {"absent script: nothing run or logged", Without(FullRequest("x"), "script"), 0, {}, {}},
      {"script not a string", Without(FullRequest("x"), "script", Value(5)), 0, {}, {}},
      {"absent install", Without(FullRequest("/opt/boot.sh"), "install"), 0, {}, {}},
      {"absent plist", Without(FullRequest("/opt/boot.sh"), "plist"), 0, {}, {}},
      {"gyrotune not a string", Without(FullRequest("/opt/boot.sh"), "gyrotune", Value(true)),
       0, {}, {}},
      {"settings as data", Without(FullRequest("/opt/boot.sh"), "settings", Value(Data{1, 2})),
       0, {}, {}},
  };
  for (const BootCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootFakes fakes;
    fakes.masks.mask_before.words[0] = kMaskBefore;
    fakes.children.spawnp_result = c.spawn_error;
    FakeLog log;
    RecordingConnection remote;
    fakes.Run(log, Request{12, c.request, &remote}, remote);
    EXPECT_EQ(log.lines(), c.log);
    EXPECT_EQ(fakes.calls, c.calls);
    const auto sent = remote.sent();
    // The same single OK is expected in each row, so the sender cannot tell from it whether the
    // script ran.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 12u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"applyboot", "OK"}}));
  }
}

// A reply number of 0 asks for no answer. The five calls are block, spawn, wait, close and
// restore, which puts waitid at index 2.
TEST(BootScriptTest, NoReplyWantedStillRunsAndWaits) {
  BootFakes fakes;
  FakeLog log;
  RecordingConnection remote;
  fakes.Run(log, Request{0, FullRequest("/opt/boot.sh"), &remote}, remote);
  ASSERT_EQ(fakes.calls.size(), 5u);
  EXPECT_EQ(fakes.calls[2].name, "waitid");
  EXPECT_TRUE(remote.sent().empty());
}

struct TextCase {
  const char* name;
  std::array<std::string, 5> strings;
  std::size_t kept;  // bytes of the whole text kept
  bool cut;          // and then the mark
};

TEST(BootScriptTest, CommandTextIsCutAt8191BytesWithAMark) {
  // Quotes and blanks add 14 bytes to the five strings; a cut text keeps 8186 bytes at
  // most, then "[cut]".
  const std::vector<TextCase> cases = {
      {"short", {"s", "a", "b", "c", "d"}, 19, false},
      {"exactly 8191", {std::string(8191 - 14 - 4, 'x'), "a", "b", "c", "d"}, 8191, false},
      {"one over", {std::string(8192 - 14 - 4, 'x'), "a", "b", "c", "d"}, 8186, true},
      {"far over, in the last argument", {"s", "a", "b", "c", std::string(100000, 'y')}, 8186, true},
      // A quote, 8184 bytes, then "\e" would end at 8187: the escape is left out whole.
      {"an escape is not cut", {std::string(8184, 'x') + "\x1b", "a", "b", "c", "d"}, 8185, true},
      {"a character is not cut", {std::string(8183, 'x') + "\xe2\x82\xac", "a", "b", "c", "d"}, 8184, true},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = BootCommandText(c.strings);
    const std::string whole = "\"" + c.strings[0] + "\" \"" + c.strings[1] + "\" \"" + c.strings[2] +
                              "\" \"" + c.strings[3] + "\" \"" + c.strings[4] + "\"";
    EXPECT_EQ(text, whole.substr(0, c.kept) + (c.cut ? "[cut]" : ""));
    EXPECT_LE(text.size(), 8191u);
  }
}

struct HostileCase {
  const char* name;
  std::string argument;
  std::string logged;
};

// Anyone who can have a script run chooses its arguments: the log line stays one line
// of the line's own text, with what could forge or hide a record escaped.
TEST(BootScriptTest, HostileArgumentsStayOnOneEscapedLine) {
  // Quotes inside an argument stay as they are. A backslash is doubled, so a typed backslash and n
  // differ from an escaped line feed. Invalid UTF-8 is escaped byte by byte, and so is the C1
  // control although its encoding is valid; other well-formed characters pass.
  const std::vector<HostileCase> cases = {
      {"LF forging a record", "x\nStarting: /sbin/fake", "x\\nStarting: /sbin/fake"},
      {"CR over the line", "x\rcmd: \"fine\"", "x\\rcmd: \"fine\""},
      {"ESC sequence", "\x1b[1A\x1b[2Kgone", "\\e[1A\\e[2Kgone"},
      {"BEL", "ring\a", "ring\\a"},
      {"invalid UTF-8", "\xff\xc3(\xed\xa0\x80", "\\xff\\xc3(\\xed\\xa0\\x80"},
      {"C1 control", "\xc2\x9b" "2J", "\\xc2\\x9b" "2J"},
      {"a backslash reads back as itself", "\\n", "\\\\n"},
      {"UTF-8 text is kept", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    BootFakes fakes;
    FakeLog log;
    RecordingConnection remote;
    fakes.Run(log, Request{1, Without(FullRequest("/s"), "gyrotune", Value(c.argument)), &remote}, remote);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"cmd: \"/s\" \"in\" \"pl\" \"" + c.logged + "\" \"se\""});
    // The script itself gets the bytes as sent.
    ASSERT_EQ(fakes.calls.size(), 5u);
    // gyrotune is argument 3 of the vector, hence index 4 after the doubled program name.
    EXPECT_EQ(fakes.calls[1].strings[4], c.argument);
  }
}

TEST(BootScriptTest, LongArgumentsReachTheProgramWholeWhileTheLogIsCut) {
  BootFakes fakes;
  FakeLog log;
  RecordingConnection remote;
  const std::string big(20000, 'z');
  fakes.Run(log, Request{1, Without(FullRequest("/s"), "settings", Value(big)), &remote}, remote);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].size(), 5u + 8191u);
  EXPECT_TRUE(log.lines()[0].ends_with("zzz[cut]")) << log.lines()[0].substr(8150);
  ASSERT_EQ(fakes.calls.size(), 5u);
  EXPECT_EQ(fakes.calls[1].strings.back(), big);
}

}  // namespace
}  // namespace privhelper
