// The tool commands through the real daemon: the sampler is the argument printer at
// the build's sampler path, scripts are written per test, and the older helper lives
// in a tree under the build directory with a launchctl that records its command lines.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/daemon_fixture.h"
#include "fakes/child_process.h"
#include "transport/frame_io.h"
#include "support/sanitizer.h"
#include "support/text_files.h"
#include "privhelper_settings.h"

namespace privhelper::e2e {
namespace {

using namespace std::chrono_literals;
using client::AwaitStatus;
using testing::kDefersSignalHandlers;
namespace fs = std::filesystem;

const std::string kTools = PRIVHELPER_TEST_TOOLS_DIR;
const std::string kSampler(settings::PowerSampler);
const std::string kLaunchctl(settings::Launchctl);
const std::string kLabel(settings::LegacyHelperLabel);

// Replaces the first "%s". The format must contain one: otherwise find gives npos and replace
// throws, here while the file's constants are being initialised.
std::string Fill(std::string_view format, const std::string& value) {
  std::string out(format);
  out.replace(out.find("%s"), 2, value);
  return out;
}

// Constants in one file are initialised from top to bottom, so these must stay below kLabel and
// kTools.
const std::string kPlist = Fill(settings::LegacyPlistFormat, kLabel);
const std::string kProgram = Fill(settings::LegacyProgramFormat, kLabel);
const std::string kLaunchctlLog = kTools + "/launchctl.log";

using testing::ReadFile;
using testing::ReadToEnd;
using testing::WriteFile;

// The daemon's children as (pid, state letter), from /proc.
std::map<int, char> ChildrenOf(pid_t parent) {
  std::map<int, char> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Leaves out the entries of /proc that are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ")", so the search
    // runs from the end. In "42 (a) b) S 7" the last ")" is the right one, and two characters on
    // begins "S 7": the state and the parent. A process that ended meanwhile has no ")" and is
    // skipped.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children[std::stoi(name)] = state;
  }
  return children;
}

// What each of the daemon's descriptors refers to, from /proc (e.g. "pipe:[1234]").
std::multiset<std::string> DescriptorTargets(pid_t pid) {
  // A multiset, because several descriptors can refer to the same target; comparing two snapshots
  // then also notices one more copy of a target already open.
  std::multiset<std::string> targets;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    // A descriptor closed between the listing and this read is left out.
    if (!error) targets.insert(target.string());
  }
  return targets;
}

// Both ends of a pipe share one inode. The name made from the client's read end is therefore also
// the one under which an end left open in the daemon would show in DescriptorTargets.
std::string PipeName(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

// Terminates each entry, the last included: {"a", "b"} becomes the four bytes a, NUL, b, NUL. This
// is the form that RecorderScript writes.
std::string Nul(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) out += entry + '\0';
  return out;
}

// Keeps the order of the reply, so a comparison checks the order of the entries as well as their
// names.
std::vector<std::string> Keys(const Dictionary& body) {
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.first);
  return keys;
}

// A shell script that writes "$0" and its arguments, NUL-terminated, into `out` once
// it is done (renamed into place, so the file is whole when it exists).
std::string RecorderScript(const std::string& out, const std::string& before = "") {
  // The shell's printf repeats its format for each argument, which gives one NUL after each.
  // `before` goes between the "#!" line and the printf, so it must end with a newline, and `out`
  // must hold no single quote because it is quoted with them.
  return "#!/bin/sh\n" + before + "printf '%s\\0' \"$0\" \"$@\" > '" + out + ".tmp'\nmv '" + out +
         ".tmp' '" + out + "'\n";
}

class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/privhelper-tools-e2e-XXXXXX";
    path_ = ::mkdtemp(path);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears what an interrupted run may have left; copy_file below fails when its target already
    // exists.
    fs::remove_all(kTools);
    fs::create_directories(kTools + "/LaunchDaemons");
    fs::create_directories(kTools + "/PrivilegedHelperTools");
    // child_state_ is read here, so a derived fixture must have set it by the end of its
    // constructor.
    fs::copy_file(child_state_ ? PRIVHELPER_CHILD_STATE : PRIVHELPER_PRINT_ARGV, kSampler);
    ::chmod(kSampler.c_str(), 0755);
    if (child_state_) {
      fs::copy_file(PRIVHELPER_CHILD_STATE, kLaunchctl);
      ::chmod(kLaunchctl.c_str(), 0755);
    } else {
      // Appends one line for each run, the program's path followed by its arguments, so the log
      // shows both the number of runs and their order.
      WriteFile(kLaunchctl, "#!/bin/sh\nprintf '%s\\n' \"$0 $*\" >> '" + kLaunchctlLog + "'\n", 0755);
    }
    ASSERT_TRUE((child_state_ ? daemon_.StartWithInheritedDescriptors() : daemon_.Start()) &&
                daemon_.WaitUp())
        << daemon_.Log();
    connection_ = daemon_.Connect();
    ASSERT_NE(connection_, nullptr);
  }

  void TearDown() override { fs::remove_all(kTools); }

  Dictionary Call(const Dictionary& request, client::DaemonConnection* via = nullptr) {
    Dictionary reply;
    EXPECT_EQ((via != nullptr ? via : connection_.get())->Call(request, 30s, reply), AwaitStatus::kReply);
    return reply;
  }

  // Builds a complete boot request. The defaults are distinct letters, so arguments that change
  // places show up in what the script records.
  static Dictionary Boot(const std::string& script, const std::string& install = "i",
                         const std::string& plist = "p", const std::string& gyrotune = "g",
                         const std::string& settings_arg = "s") {
    return {{"applyboot", ""}, {"script", script},     {"install", install},
            {"plist", plist},  {"gyrotune", gyrotune}, {"settings", settings_arg}};
  }

  // No child of the daemon left as an ended, uncollected process.
  bool NoZombies() {
    const auto none_ended = [&] {
      for (const auto& [pid, state] : ChildrenOf(daemon_.pid())) {
        if (state == 'Z') return false;
      }
      return true;
    };
    if (!kDefersSignalHandlers) return PollUntil(none_ended);
    // The sanitizer runs a handler at the taking thread's next intercepted call, and
    // never if that thread ends first. One more child's exit raises the signal again,
    // and one run of the reaper collects every child that has ended.
    for (int nudge = 0; nudge < 5; ++nudge) {
      if (PollUntil(none_ended, std::chrono::seconds(2))) return true;
      const Dictionary reply = Call({{"powermetrics", ""}});
      if (const Value* fd = reply.Find("fd")) (void)ReadToEnd((*fd->get_if<DescriptorRef>())->get());
    }
    return PollUntil(none_ended);
  }

  DaemonProcess daemon_{PRIVHELPER_TEST_DAEMON, std::string(settings::SocketPath)};
  std::unique_ptr<client::DaemonConnection> connection_;
  // Sampler and launchctl are the state reporter, and the daemon inherits descriptors.
  bool child_state_ = false;
};

struct SamplerCase {
  const char* name;
  Dictionary request;
  const char* interval_text;
};

TEST_F(ToolsTest, SamplerGetsItsArgumentVectorAndItsPipeEndsWhenItExits) {
  // The interval reaches the sampler as the low 32 bits read as a signed number: 4294967297 is
  // 2^32 + 1 and becomes 1, while 2147483648 is 2^31 and becomes -2147483648. A missing interval
  // becomes 0. The last case shows that the sampler command wins over pidinfo in the same request.
  const std::vector<SamplerCase> cases = {
      {"absent interval", {{"powermetrics", ""}}, "0"},
      {"2^32 + 1", {{"powermetrics", ""}, {"sample_interval", std::int64_t{4294967297}}}, "1"},
      {"2^31", {{"powermetrics", ""}, {"sample_interval", std::int64_t{2147483648}}}, "-2147483648"},
      {"with another command key", {{"pidinfo", ""}, {"powermetrics", ""}, {"sample_interval", 250}}, "250"},
  };
  for (const SamplerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Dictionary reply = Call(c.request);
    // The order of the entries counts here, not just their presence.
    EXPECT_EQ(Keys(reply), (std::vector<std::string>{"reply_powermetrics", "result", "pid", "fd"}));
    EXPECT_EQ(reply.GetInt64("result"), 1);
    EXPECT_GT(reply.GetInt64("pid"), 0);
    const Value* fd = reply.Find("fd");
    ASSERT_NE(fd, nullptr);
    ASSERT_NE(fd->get_if<DescriptorRef>(), nullptr);
    // The read ends when the last write end is closed, so it also shows that the daemon kept none.
    // The first string is the bare name "powermetrics", not the path that was run.
    EXPECT_EQ(ReadToEnd((*fd->get_if<DescriptorRef>())->get()),
              Nul({"powermetrics", "-s", "cpu_power", "--hide-cpu-duty-cycle", "-n", "1", "-i",
                   c.interval_text}));
  }
}

// The real sampler at the daemon's sampler path, on this machine: one sample after the
// interval, its power line as the kernel's powercap tree allows, a line pair for each
// online CPU (counted by getconf).
TEST_F(ToolsTest, RealSamplerPrintsOneSampleOfThisMachine) {
  // The argument printer has to go first, since copy_file does not overwrite. The copy takes over
  // the program's permissions, so no chmod follows.
  fs::remove(kSampler);
  fs::copy_file(PRIVHELPER_POWER_PROGRAM, kSampler);
  const Dictionary reply = Call({{"powermetrics", ""}, {"sample_interval", 100}});
  ASSERT_EQ(reply.GetInt64("result"), 1);
  const auto* fd = reply.Find("fd")->get_if<DescriptorRef>();
  ASSERT_NE(fd, nullptr);
  const std::optional<std::string> out = ReadToEnd((*fd)->get());
  ASSERT_TRUE(out.has_value());
  std::istringstream lines(*out);
  std::string first;
  std::getline(lines, first);
  long elapsed = 0;
  ASSERT_EQ(std::sscanf(first.c_str(), "sample 1 %ld ms", &elapsed), 1) << *out;
  // The sample comes after the interval, so the measured time may be longer than the requested 100
  // ms but not shorter.
  EXPECT_GE(elapsed, 100);
  bool counters = false;
  // Works out what the power line should say on this machine: one zone with an energy counter is
  // enough. The folder may be missing altogether, for instance in a container.
  if (fs::exists("/sys/class/powercap")) {
    for (const auto& entry : fs::directory_iterator("/sys/class/powercap")) {
      counters = counters || fs::exists(entry.path() / "energy_uj");
    }
  }
  std::string power;
  std::getline(lines, power);
  if (counters) {
    EXPECT_TRUE(power.starts_with("power cpu ")) << power;
    EXPECT_EQ(power.find("no energy counters"), std::string::npos) << power;
  } else {
    EXPECT_EQ(power, "power cpu - no energy counters");
  }
  const int online = std::stoi(testing::CommandOutput("getconf _NPROCESSORS_ONLN"));
  int busy_lines = 0, freq_lines = 0;
  // The two leading lines are already consumed; the rest is counted by its prefix, so other lines
  // do no harm.
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("busy cpu")) ++busy_lines;
    if (line.starts_with("freq cpu")) ++freq_lines;
  }
  EXPECT_EQ(busy_lines, online) << *out;
  EXPECT_EQ(freq_lines, online);
  EXPECT_TRUE(NoZombies());
}

// The reply does not tell whether the program could be started: result is 1 all the same. The
// client learns it from a pipe that ends without a byte.
TEST_F(ToolsTest, MissingSamplerStillAnswersOneAndThePipeEndsEmpty) {
  fs::remove(kSampler);
  const Dictionary reply = Call({{"powermetrics", ""}});
  EXPECT_EQ(Keys(reply), (std::vector<std::string>{"reply_powermetrics", "result", "pid", "fd"}));
  EXPECT_EQ(reply.GetInt64("result"), 1);
  const auto* fd = reply.Find("fd")->get_if<DescriptorRef>();
  ASSERT_NE(fd, nullptr);
  // An empty string differs from an empty optional here: the read must have reached its end, not
  // have failed.
  EXPECT_EQ(ReadToEnd((*fd)->get()), std::string());
  EXPECT_TRUE(NoZombies());
}

TEST_F(ToolsTest, RunsLeaveNoZombiesAndNoPipeEndsInTheDaemon) {
  // An answered request proves that the daemon is already serving this connection, so what it
  // opened for it is in the first snapshot and does not look like a leak later.
  ASSERT_EQ(Call({{"kill", ""}, {"pid", 0}}), (Dictionary{{"kill", -1}}));
  const std::multiset<std::string> before = DescriptorTargets(daemon_.pid());
  ScratchDir dir;
  WriteFile(dir / "script", RecorderScript(dir / "out"), 0755);

  std::vector<std::string> pipes;
  // Every second run is left unread while more runs follow, so collecting a sampler must not
  // depend on the client having read its pipe.
  std::vector<DescriptorRef> kept_open;  // read ends held by the client, not yet read
  for (int i = 0; i < 12; ++i) {
    const Dictionary reply = Call({{"powermetrics", ""}});
    ASSERT_EQ(reply.GetInt64("result"), 1);
    const DescriptorRef fd = *reply.Find("fd")->get_if<DescriptorRef>();
    pipes.push_back(PipeName(fd->get()));
    if (i % 2 == 0) {
      EXPECT_TRUE(ReadToEnd(fd->get()).has_value());
    } else {
      kept_open.push_back(fd);
    }
    // Boot scripts are mixed in because their replies wait for the child, while a sampler's reply
    // does not; both ways of running a child must clean up.
    ASSERT_EQ(Call(Boot(dir / "script")), (Dictionary{{"applyboot", "OK"}}));
  }
  for (const DescriptorRef& fd : kept_open) EXPECT_TRUE(ReadToEnd(fd->get()).has_value());

  // Checked before the second snapshot, so that the runs are over when the descriptors are
  // compared.
  EXPECT_TRUE(NoZombies()) << "children of the daemon left uncollected";
  const std::multiset<std::string> after = DescriptorTargets(daemon_.pid());
  for (const std::string& pipe : pipes) EXPECT_EQ(after.count(pipe), 0u) << pipe;
  // Stronger than the pipe check above: nothing at all was gained or lost.
  EXPECT_EQ(after, before);
}

// Replies of quick requests are gathered while more requests are in hand, but never
// kept behind a command that can block: no-ops pipelined before a boot script that
// waits are answered while the script still waits, and the script's reply follows.
TEST_F(ToolsTest, PipelinedRepliesDoNotWaitForABootScript) {
  ScratchDir dir;
  const std::string gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The script waits until the test opens the fifo for writing.
  WriteFile(dir / "script", "#!/bin/sh\nread line < '" + gate + "'\n", 0755);
  // Whatever fails, a script still waiting is let go (a reader is there by then).
  struct LetGo {
    std::string gate;
    ~LetGo() {
      const int writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) (void)!::write(writer, "go\n", 3), ::close(writer);
    }
  } let_go{gate};
  const int fd = ConnectRaw(daemon_.socket_path());
  ASSERT_GE(fd, 0);
  std::vector<std::uint8_t> bytes;
  const std::vector<Dictionary> requests = {
      {{"kill", ""}, {"pid", 0}}, {{"kill", ""}, {"pid", 0}}, Boot(dir / "script"), {{"kill", ""}, {"pid", 0}}};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    wire::EncodedFrame encoded;
    ASSERT_TRUE(wire::EncodeFrame(wire::Frame{i + 1, 0, requests[i]}, encoded));
    bytes.insert(bytes.end(), encoded.bytes.begin(), encoded.bytes.end());
  }
  // One send: every request is in hand when the first is served.
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  const auto next = [&](std::chrono::seconds timeout) {
    wire::Frame frame;
    const auto status = wire::ReadFrame(fd, frame, std::chrono::steady_clock::now() + timeout,
                                        wire::kReplyLimits);
    return status == wire::ReadStatus::kFrame ? std::make_pair(frame.reply_to, frame.body)
                                              : std::make_pair(std::uint64_t{0}, Dictionary{});
  };
  const Dictionary refused{{"kill", -1}};
  EXPECT_EQ(next(10s), std::make_pair(std::uint64_t{1}, refused));
  EXPECT_EQ(next(10s), std::make_pair(std::uint64_t{2}, refused));
  // Only now is the script let go: its reply cannot have been sent before.
  const int writer = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
  EXPECT_EQ(next(30s), std::make_pair(std::uint64_t{3}, Dictionary{{"applyboot", "OK"}}));
  EXPECT_EQ(next(10s), std::make_pair(std::uint64_t{4}, refused));
  ::close(fd);
}

TEST_F(ToolsTest, BootScriptArgumentsArriveByteForByteWithoutAShell) {
  ScratchDir dir;
  const std::string canary = dir / "canary";
  WriteFile(dir / "script", RecorderScript(dir / "out"), 0755);
  // Blanks, quotes, line breaks and several forms of command substitution. Had a shell read the
  // third string, one of its touch commands would create the canary file.
  const std::vector<std::string> arguments = {
      "two words  and\ttab",
      "\"double\" 'single' \\back",
      "$HOME ${PATH} ; touch " + canary + " ; `touch " + canary + "` $(touch " + canary + ") | & > <",
      "line one\nline two\n",
  };
  const Dictionary reply =
      Call(Boot(dir / "script", arguments[0], arguments[1], arguments[2], arguments[3]));
  EXPECT_EQ(reply, (Dictionary{{"applyboot", "OK"}}));
  // Present when the reply came: the reply follows the script's end.
  EXPECT_EQ(ReadFile(dir / "out"),
            Nul({dir / "script", arguments[0], arguments[1], arguments[2], arguments[3]}));
  EXPECT_FALSE(fs::exists(canary)) << "a shell read the arguments";
}

struct FormatCase {
  const char* name;
  bool shebang;
  mode_t mode;
  bool runs;
};

// Only a file without a "#!" line (not in an executable format) goes to the shell; a
// file root may not execute is not run by the shell either.
TEST_F(ToolsTest, OnlyScriptsWithoutShebangAreRunByTheShell) {
  // The rows vary the "#!" line and the executable bit. Only the first runs: the missing line is
  // made up for by the shell, a missing permission is not.
  const std::vector<FormatCase> cases = {
      {"no shebang line: run by the shell", false, 0755, true},
      {"no executable bit: not run", true, 0644, false},
      {"neither: not run", false, 0600, false},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    std::string body = RecorderScript(dir / "out");
    // Drops the first line by starting after its newline.
    if (!c.shebang) body = body.substr(body.find('\n') + 1);
    WriteFile(dir / "script", body, c.mode);
    // The reply is OK in all three cases, so the recorded file is what tells whether the script
    // ran.
    EXPECT_EQ(Call(Boot(dir / "script", "a 1", "b", "c", "d")), (Dictionary{{"applyboot", "OK"}}));
    // When nothing ran there is no file, which reads as an empty string.
    EXPECT_EQ(ReadFile(dir / "out"), c.runs ? Nul({dir / "script", "a 1", "b", "c", "d"}) : "");
  }
}

TEST_F(ToolsTest, ReplyWaitsForTheScriptWhileAnotherPeerIsServed) {
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script blocks on the fifo before it records anything, so the output file appears only
  // after the test has written to it.
  WriteFile(dir / "script", RecorderScript(dir / "out", "read x < '" + fifo + "'\n"), 0755);

  // Sent without waiting, because the reply cannot come until the test releases the script.
  const auto id = connection_->Send(Boot(dir / "script"));
  ASSERT_TRUE(id);
  auto other = daemon_.Connect();
  ASSERT_NE(other, nullptr);
  // The script is running once the fifo has a reader.
  int writer = -1;
  ASSERT_TRUE(PollUntil([&] {
    // The non-blocking open fails as long as nobody reads, so its first success marks the moment
    // the script has reached its read. The descriptor stays open and is used below to release it.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  }));
  // One request answered at once and one that starts a child, both on a second connection while
  // the first one waits.
  EXPECT_EQ(Call({{"kill", ""}, {"pid", 0}}, other.get()), (Dictionary{{"kill", -1}}));
  const Dictionary sampled = Call({{"powermetrics", ""}}, other.get());
  EXPECT_EQ(sampled.GetInt64("result"), 1);

  Dictionary reply;
  // A wait of zero only looks for a reply that is already there.
  EXPECT_EQ(connection_->AwaitReply(*id, 0ms, reply), AwaitStatus::kTimeout) << "answered early";
  EXPECT_FALSE(fs::exists(dir / "out"));
  ASSERT_EQ(::write(writer, "go\n", 3), 3);
  ::close(writer);
  ASSERT_EQ(connection_->AwaitReply(*id, 30s, reply), AwaitStatus::kReply);
  EXPECT_EQ(reply, (Dictionary{{"applyboot", "OK"}}));
  EXPECT_TRUE(fs::exists(dir / "out")) << "the reply came before the script ended";
}

// Root too has at most its share of tool runs in flight: with four boot scripts
// waiting, each tool command answers that it ran nothing, and runs again once they end.
TEST_F(ToolsTest, ToolRunsPastTheBoundAnswerThatNothingRan) {
  static_assert(settings::ToolRunsPerUid == 4, "the test fills the default share");
  ScratchDir dir;
  // Each script waits until the file "go" exists, however late it started.
  WriteFile(dir / "script", "#!/bin/sh\nwhile [ ! -e '" + (dir / "go") + "' ]; do sleep 0.05; done\n", 0755);
  WriteFile(kPlist, "", 0644);
  std::vector<std::unique_ptr<client::DaemonConnection>> waiting;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < settings::ToolRunsPerUid; ++i) {
    waiting.push_back(daemon_.Connect());
    ASSERT_NE(waiting.back(), nullptr);
    const auto id = waiting.back()->Send(Boot(dir / "script"));
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Four scripts running (their sleeps are the shells' children, not the daemon's).
  ASSERT_TRUE(PollUntil([&] { return ChildrenOf(daemon_.pid()).size() == 4u; }));

  EXPECT_EQ(Call(Boot(dir / "script")), (Dictionary{{"applyboot", "FAIL"}}));
  EXPECT_EQ(Call({{"powermetrics", ""}}),
            (Dictionary{{"reply_powermetrics", "reply_powermetrics"}, {"result", 0}}));
  EXPECT_EQ(Call({{"deletehelper", ""}}),
            (Dictionary{{"reply", "Legacy helper not removed: too many tool runs"}}));
  EXPECT_TRUE(fs::exists(kPlist)) << "removed past the bound";
  EXPECT_EQ(Call({{"kill", ""}, {"pid", 0}}), (Dictionary{{"kill", -1}})) << "other commands go on";

  WriteFile(dir / "go", "", 0644);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    Dictionary reply;
    ASSERT_EQ(waiting[i]->AwaitReply(ids[i], 30s, reply), AwaitStatus::kReply);
    EXPECT_EQ(reply, (Dictionary{{"applyboot", "OK"}}));
  }
  EXPECT_EQ(Call({{"powermetrics", ""}}).GetInt64("result"), 1);
  EXPECT_EQ(Call({{"deletehelper", ""}}), (Dictionary{{"reply", "Legacy helper deleted"}}));
  EXPECT_TRUE(NoZombies());
}

// Sampler children end all the time on one connection while boot scripts are waited for on
// another. A script's wait must end with its own child and not be disturbed by those.
TEST_F(ToolsTest, ScriptWaitsHoldWhileTheReaperCollectsSamplerRuns) {
  ScratchDir dir;
  WriteFile(dir / "script", "#!/bin/sh\nprintf done > \"$1\"\n", 0755);
  std::atomic<bool> stop{false};
  std::thread sampling([&] {
    auto other = daemon_.Connect();
    // The thread makes no assertions of its own; on a failure it simply stops, and the loop below
    // still checks the boot scripts.
    if (other == nullptr) return;
    while (!stop.load()) {
      Dictionary reply;
      if (other->Call({{"powermetrics", ""}}, 30s, reply) != AwaitStatus::kReply) return;
      // Reading to the end waits for the sampler to close its output, so runs follow each other
      // and do not pile up.
      if (const Value* fd = reply.Find("fd")) (void)ReadToEnd((*fd->get_if<DescriptorRef>())->get());
    }
  });
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string marker = dir / ("marker" + std::to_string(i));
    ASSERT_EQ(Call(Boot(dir / "script", marker)), (Dictionary{{"applyboot", "OK"}}));
    // The script writes its marker as its last act. An empty or missing marker would mean that the
    // reply had overtaken the script.
    EXPECT_EQ(ReadFile(marker), "done") << "the reply came before the script ended";
  }
  // Sampling is stopped and joined before the zombie check, since new children would otherwise
  // keep appearing during it.
  stop = true;
  sampling.join();
  EXPECT_TRUE(NoZombies());
}

TEST_F(ToolsTest, LogLineQuotesTheFiveStringsAndIsCutAt8191BytesWithAMark) {
  ScratchDir dir;
  WriteFile(dir / "script", RecorderScript(dir / "out"), 0755);
  const std::string script = dir / "script";
  const std::string big(9000, 'x');
  EXPECT_EQ(Call(Boot(script, "a b", "c\"d", "e", "f")), (Dictionary{{"applyboot", "OK"}}));
  EXPECT_EQ(Call(Boot(script, "a", "b", "c", big)), (Dictionary{{"applyboot", "OK"}}));
  EXPECT_EQ(ReadFile(dir / "out"), Nul({script, "a", "b", "c", big})) << "the program gets it whole";

  const std::string full = "\"" + script + "\" \"a\" \"b\" \"c\" \"" + big + "\"";
  const std::string log = daemon_.Log();
  EXPECT_NE(log.find("\ncmd: \"" + script + "\" \"a b\" \"c\"d\" \"e\" \"f\"\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\ncmd: " + full.substr(0, 8186) + "[cut]\n"), std::string::npos);
}

// What a script prints is not the daemon's to say: an echo of its arguments cannot
// forge the daemon's log lines.
TEST_F(ToolsTest, AScriptsOutputStaysOutOfTheDaemonsLog) {
  ScratchDir dir;
  WriteFile(dir / "script", RecorderScript(dir / "out", "printf '%s\\n' \"$3\"\nprintf '%s\\n' \"$3\" >&2\n"),
            0755);
  const std::string script = dir / "script";
  const std::string forged = "Starting: /sbin/forged";
  EXPECT_EQ(Call(Boot(script, "a", "b", forged, "d")), (Dictionary{{"applyboot", "OK"}}));
  EXPECT_EQ(ReadFile(dir / "out"), Nul({script, "a", "b", forged, "d"})) << "the script ran";
  const std::string log = daemon_.Log();
  EXPECT_NE(log.find("\ncmd: \"" + script + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

TEST_F(ToolsTest, MissingOrNonStringFieldsRunNothing) {
  ScratchDir dir;
  WriteFile(dir / "script", RecorderScript(dir / "out"), 0755);
  const std::string script = dir / "script";
  const Dictionary no_script{
      {"applyboot", ""}, {"install", "i"}, {"plist", "p"}, {"gyrotune", "g"}, {"settings", "s"}};
  Dictionary int_script = no_script;
  int_script.Set("script", 7);
  Dictionary no_settings{{"applyboot", ""}, {"script", script}, {"install", "i"}, {"plist", "p"}, {"gyrotune", "g"}};
  Dictionary int_plist = Boot(script);
  int_plist.Set("plist", 3);
  // Missing and non-string fields are treated alike: OK is answered, but nothing is run or logged.
  for (const Dictionary& request : {no_script, int_script, no_settings, int_plist}) {
    EXPECT_EQ(Call(request), (Dictionary{{"applyboot", "OK"}}));
  }
  // An empty path is still a string, so this request and the next pass the field check and leave a
  // log line, although no program can be started.
  EXPECT_EQ(Call(Boot("")), (Dictionary{{"applyboot", "OK"}}));
  EXPECT_EQ(Call(Boot(dir / "nothing-here")), (Dictionary{{"applyboot", "OK"}}));
  EXPECT_FALSE(fs::exists(dir / "out"));
  const std::string log = daemon_.Log();
  EXPECT_NE(log.find("\ncmd: \"\" \"i\" \"p\" \"g\" \"s\"\n"), std::string::npos) << log;
  std::size_t cmd_lines = 0;
  // Each search starts one character after the last match, or it would find the same line for
  // ever.
  for (std::size_t at = log.find("cmd: "); at != std::string::npos; at = log.find("cmd: ", at + 1)) ++cmd_lines;
  EXPECT_EQ(cmd_lines, 2u) << "only the two requests that named all five strings";
  EXPECT_TRUE(daemon_.Running());
}

struct LegacyCase {
  const char* name;
  bool plist;
  bool program;
  const char* reply;
};

TEST_F(ToolsTest, LegacyRemovalInATemporaryTree) {
  // The two command lines in their required order: first the job by its file, then by its label.
  // They are the same whichever of the two files exists.
  const std::vector<std::string> removal = {kLaunchctl + " bootout system " + kPlist,
                                            kLaunchctl + " remove " + kLabel};
  const std::vector<LegacyCase> cases = {
      {"neither", false, false, "No legacy helper"},
      {"only the program", false, true, "Legacy helper deleted"},
      {"only the job file", true, false, "Legacy helper deleted"},
      {"both", true, true, "Legacy helper deleted"},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty record; a missing log later reads as an empty string, which
    // means that no command was run.
    fs::remove(kLaunchctlLog);
    if (c.plist) WriteFile(kPlist, "<plist/>", 0644);
    if (c.program) WriteFile(kProgram, "old", 0755);
    // "quit" with it is not served: this peer is the only one, and the daemon goes on.
    EXPECT_EQ(Call({{"quit", ""}, {"deletehelper", ""}, {"powermetrics", ""}}),
              (Dictionary{{"reply", c.reply}}));
    std::vector<std::string> lines;
    std::istringstream log(ReadFile(kLaunchctlLog));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    EXPECT_EQ(lines, c.plist || c.program ? removal : std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(kPlist));
    EXPECT_FALSE(fs::exists(kProgram));

    // Repeated: nothing left to remove, nothing run.
    EXPECT_EQ(Call({{"deletehelper", ""}}), (Dictionary{{"reply", "No legacy helper"}}));
    // The log still holds the first request's two lines and no more, so the repeated request ran
    // nothing.
    EXPECT_EQ(ReadFile(kLaunchctlLog), c.plist || c.program ? removal[0] + "\n" + removal[1] + "\n" : "");
    EXPECT_TRUE(daemon_.Running());
  }
  EXPECT_TRUE(NoZombies());
}

// The children the daemon starts, with the state reporter as each program and a daemon
// that inherited /dev/null on 10 and a pipe on 251 without close-on-exec.
class ChildStateTest : public ToolsTest {
 protected:
  // The test framework calls SetUp after construction, so the flag is in time to choose the
  // programs and the way the daemon starts.
  ChildStateTest() { child_state_ = true; }

  // A line of /proc/PID[/task/TID]/status, e.g. "SigBlk:\t0000000000000000".
  static std::string StatusLine(const std::string& status_path, const std::string& key) {
    std::istringstream in(ReadFile(status_path));
    for (std::string line; std::getline(in, line);) {
      // The colon is part of the match, so a key does not match a longer one that begins the same
      // way.
      if (line.starts_with(key + ":")) return line;
    }
    return "";
  }
};

struct ChildCase {
  const char* name;
  std::function<std::string()> run;  // starts the child, returns its report
};

TEST_F(ChildStateTest, ChildrenGetDefaultSigpipeTheServingMaskAndOnlyTheirOwnDescriptors) {
  const std::string pid = std::to_string(daemon_.pid());
  // The daemon holds the inherited two, now close-on-exec.
  for (const char* fd : {"10", "251"}) {
    const std::string flags = StatusLine("/proc/" + pid + "/fdinfo/" + fd, "flags");
    ASSERT_FALSE(flags.empty()) << "descriptor " << fd << " is gone from the daemon";
    EXPECT_NE(std::stoul(flags.substr(flags.find_first_of("0123456789")), nullptr, 8) & 02000000, 0u)
        << "descriptor " << fd << " is not close-on-exec";
  }
  const std::string daemon_ignored = StatusLine("/proc/" + pid + "/status", "SigIgn");
  ASSERT_FALSE(daemon_ignored.empty());
  const std::uint64_t sigpipe_bit = std::uint64_t{1} << (SIGPIPE - 1);
  const std::uint64_t daemon_ignore_mask = std::stoull(daemon_ignored.substr(8), nullptr, 16);
  ASSERT_NE(daemon_ignore_mask & sigpipe_bit, 0u) << "the daemon itself ignores SIGPIPE";

  // The serving thread's mask: that of a peer thread, as it waits for requests, but for
  // SIGTERM, which every thread but the accepting (main) one blocks so that the daemon
  // ends there, and which no child inherits blocked (a sanitizer's helper thread may add
  // a mask of its own).
  ASSERT_EQ(Call({{"kill", ""}, {"pid", 0}}), (Dictionary{{"kill", -1}}));
  const std::uint64_t sigterm_bit = std::uint64_t{1} << (SIGTERM - 1);
  const auto blocked_bits = [](const std::string& line) { return std::stoull(line.substr(8), nullptr, 16); };
  std::set<std::string> peer_masks;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/task")) {
    const std::string blocked = StatusLine(entry.path().string() + "/status", "SigBlk");
    ASSERT_FALSE(blocked.empty());
    if (entry.path().filename() == pid) {
      EXPECT_EQ(blocked_bits(blocked) & sigterm_bit, 0u) << "the accepting thread takes SIGTERM: " << blocked;
      continue;
    }
    EXPECT_NE(blocked_bits(blocked) & sigterm_bit, 0u) << "thread " << entry.path().filename() << ": " << blocked;
    char without[32];
    std::snprintf(without, sizeof without, "SigBlk:\t%016llx",
                  static_cast<unsigned long long>(blocked_bits(blocked) & ~sigterm_bit));
    peer_masks.insert(without);
  }
  ASSERT_FALSE(peer_masks.empty());

  ScratchDir dir;
  std::string sampler_pipe;
  const std::vector<ChildCase> cases = {
      {"sampler",
       [&] {
         const Dictionary reply = Call({{"powermetrics", ""}, {"sample_interval", 10}});
         const Value* fd = reply.Find("fd");
         if (fd == nullptr || fd->get_if<DescriptorRef>() == nullptr) return std::string();
         sampler_pipe = PipeName((*fd->get_if<DescriptorRef>())->get());
         return ReadToEnd((*fd->get_if<DescriptorRef>())->get()).value_or("");
       }},
      {"boot script",
       [&] {
         const std::string out = dir / "script";
         if (Call(Boot(PRIVHELPER_CHILD_STATE, "i", "p", "g", out)) != Dictionary{{"applyboot", "OK"}}) {
           return std::string();
         }
         return ReadFile(out + ".state");
       }},
      {"launchctl through the shell",
       [&] {
         WriteFile(kProgram, "old", 0755);
         if (Call({{"deletehelper", ""}}) != Dictionary{{"reply", "Legacy helper deleted"}}) {
           return std::string();
         }
         return ReadFile(kPlist + ".state");  // the bootout line names the job file last
       }},
  };
  for (const ChildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report = c.run();
    ASSERT_FALSE(report.empty());
    std::map<std::string, std::string> fds;
    std::string ignored, blocked;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("SigIgn:")) ignored = line;
      if (line.starts_with("SigBlk:")) blocked = line;
      if (line.starts_with("fd ")) {
        std::istringstream words(line.substr(3));
        std::string fd, target;
        words >> fd >> target;
        fds[fd] = target;
      }
    }
    ASSERT_FALSE(ignored.empty());
    const std::uint64_t ignore_mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(ignore_mask & sigpipe_bit, 0u) << "SIGPIPE still ignored: " << ignored;
    EXPECT_EQ(ignore_mask, daemon_ignore_mask & ~sigpipe_bit) << "other dispositions pass on unchanged";
    EXPECT_EQ(peer_masks.count(blocked), 1u) << "not the serving thread's mask: " << blocked;
    std::vector<std::string> numbers;
    for (const auto& [fd, target] : fds) numbers.push_back(fd);
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << report;
    if (std::string(c.name) == "sampler") EXPECT_EQ(fds["1"], sampler_pipe);
  }
}

// The launchctl adapter, with a systemctl that records its arguments and prints noise
// the adapter must swallow. The tools tree's LaunchDaemons folder is its unit directory.
class AdapterTest : public ToolsTest {
 protected:
  void SetUp() override {
    // Must come first: the base class deletes and rebuilds the tools tree, which would take the
    // systemctl script with it.
    ToolsTest::SetUp();
    WriteFile(kSystemctl,
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + kSystemctlLog + "'\necho out; echo err >&2\n"
              "case $* in *' stop '*) exit 5;; esac\nexit 0\n",
              0755);
  }

  // Runs a command line through the shell, as the daemon does; what it printed, and
  // its exit status in `status`.
  static std::string Adapter(const std::string& arguments, int& status) {
    // The arguments are pasted in unquoted, so the shell splits them and the quotes in the test
    // rows take effect. Error output is joined to the rest, and an empty result means silence on
    // both streams.
    return testing::CommandOutput(std::string(PRIVHELPER_TEST_ADAPTER) + " " + arguments + " 2>&1", &status);
  }

  const std::string kSystemctl = kTools + "/systemctl";
  const std::string kSystemctlLog = kTools + "/systemctl.log";
  const std::string kUnits = kTools + "/LaunchDaemons";
};

struct AdapterCase {
  const char* name;
  std::string arguments;
  bool unit_file;  // LABEL.service in the unit directory before the run
  int status;
  std::string calls;  // systemctl's argument lines
};

TEST_F(AdapterTest, MapsTheTwoCommandLinesOntoSystemctlAndRefusesEverythingElse) {
  const std::string canary = kTools + "/canary";
  const std::string q = "--quiet --no-ask-password ";
  // A refused command line ends with status 2 and without a call to systemctl. The longest label
  // is 248 characters: with the eight of ".service" the unit name reaches 256, and one more is
  // refused. A unit file makes remove reload systemd first, and without one the reload is left
  // out.
  const std::vector<AdapterCase> cases = {
      // stop fails in the stand-in (as for a unit that is not loaded): status 1, and
      // disable is still run.
      {"bootout", "bootout system " + kUnits + "/org.x.legacy.service", true, 1,
       q + "stop -- org.x.legacy.service\n" + q + "disable -- org.x.legacy.service\n"},
      {"remove with a unit file", "remove org.x.legacy", true, 0,
       q + "daemon-reload\n" + q + "reset-failed -- org.x.legacy.service\n"},
      {"remove without one", "remove org.x.legacy", false, 0, q + "reset-failed -- org.x.legacy.service\n"},
      {"template instance label", "remove 'getty@tty1'", false, 0, q + "reset-failed -- getty@tty1.service\n"},
      {"relative unit path", "bootout system org.x.legacy.service", false, 2, ""},
      {"a job file that is no unit", "bootout system /x/org.x.legacy.plist", false, 2, ""},
      {"another domain", "bootout gui/0 /x/org.x.legacy.service", false, 2, ""},
      {"bootout without a path", "bootout system", false, 2, ""},
      {"path separator in the label", "remove a/b", false, 2, ""},
      {"parent directory", "remove ..", false, 2, ""},
      {"option-like label", "remove -rf", false, 2, ""},
      {"empty label", "remove ''", false, 2, ""},
      {"blank in the label", "remove 'a b'", false, 2, ""},
      {"command substitution", "remove '$(touch " + canary + ")'", false, 2, ""},
      {"separator in the unit path", "bootout system '/x/a;touch " + canary + ".service'", false, 2, ""},
      {"label too long", "remove " + std::string(249, 'a'), false, 2, ""},
      {"longest label", "remove " + std::string(248, 'a'), false, 0,
       q + "reset-failed -- " + std::string(248, 'a') + ".service\n"},
      {"extra argument", "remove org.x.legacy more", false, 2, ""},
      {"another command", "list", false, 2, ""},
      {"nothing", "", false, 2, ""},
  };
  for (const AdapterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The record is removed each time, so a refused line must leave none and reads as an empty
    // string.
    fs::remove(kSystemctlLog);
    const std::string unit = kUnits + "/org.x.legacy.service";
    if (c.unit_file) WriteFile(unit, "[Service]\n", 0644);
    // Starts at a value no row expects, so a status that was never set cannot pass.
    int status = -1;
    EXPECT_EQ(Adapter(c.arguments, status), "") << "it writes nothing";
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ReadFile(kSystemctlLog), c.calls);
    // Applies to the two rows that successfully remove this label: the unit file must be gone,
    // whether or not it was there before.
    if (c.arguments.starts_with("remove org.x.legacy") && c.status == 0) EXPECT_FALSE(fs::exists(unit));
    // Clears the file for the next row, as the bootout row may leave it behind.
    fs::remove(unit);
    // Two of the rows try to create this file through the shell; it is checked after all of them.
    EXPECT_FALSE(fs::exists(canary));
  }
  // A unit file that is a link: the link goes, not what it names.
  WriteFile(kTools + "/elsewhere.service", "[Service]\n", 0644);
  fs::create_symlink(kTools + "/elsewhere.service", kUnits + "/org.x.legacy.service");
  int status = -1;
  EXPECT_EQ(Adapter("remove org.x.legacy", status), "");
  EXPECT_EQ(status, 0);
  // is_symlink looks at the link itself and does not follow it to the file it names.
  EXPECT_FALSE(fs::is_symlink(kUnits + "/org.x.legacy.service"));
  EXPECT_TRUE(fs::exists(kTools + "/elsewhere.service"));
}

// Through the daemon: its two command lines, byte for byte as before, reach systemctl
// as stop, disable, reload and reset; the adapter adds nothing to the daemon's log.
TEST_F(AdapterTest, DaemonRemovesTheOlderHelperThroughSystemd) {
  fs::remove(kLaunchctl);
  fs::copy_file(PRIVHELPER_TEST_ADAPTER, kLaunchctl);
  WriteFile(kPlist, "[Service]\n", 0644);
  WriteFile(kProgram, "old", 0755);
  ASSERT_EQ(Call({{"kill", ""}, {"pid", 0}}), (Dictionary{{"kill", -1}}));
  const std::string log_before = daemon_.OwnLog();
  EXPECT_EQ(Call({{"deletehelper", ""}}), (Dictionary{{"reply", "Legacy helper deleted"}}));
  const std::string unit = kLabel + ".service";
  const std::string q = "--quiet --no-ask-password ";
  EXPECT_EQ(ReadFile(kSystemctlLog), q + "stop -- " + unit + "\n" + q + "disable -- " + unit + "\n" + q +
                                         "daemon-reload\n" + q + "reset-failed -- " + unit + "\n");
  EXPECT_FALSE(fs::exists(kPlist));
  EXPECT_FALSE(fs::exists(kProgram));
  EXPECT_EQ(daemon_.OwnLog(), log_before);
}

}  // namespace
}  // namespace privhelper::e2e
