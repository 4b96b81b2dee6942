#include "tools/legacy_helper.h"

#include <gtest/gtest.h>

#include "fakes/fake_files_shell.h"
#include "fakes/fake_child_processes.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeFilesAndShell;
using testing::RecordingConnection;
using testing::SpawnCall;
using testing::SpawnCalls;

// The label replaces %s in both path templates, which gives kPlist and kProgram below.
const LegacyHelperSettings kSettings{"org.test.legacy", "/L/LaunchDaemons/%s.plist",
                                     "/L/PrivilegedHelperTools/%s", "/bin/launchctl"};
const std::string kPlist = "/L/LaunchDaemons/org.test.legacy.plist";
const std::string kProgram = "/L/PrivilegedHelperTools/org.test.legacy";

// The bootout line names the job file by its path, so the file has to be there until the command
// lines have run; the unlinks come last.
const std::vector<SpawnCall> kRemoval = {
    {"system", {"/bin/launchctl bootout system " + kPlist}, {}},
    {"system", {"/bin/launchctl remove org.test.legacy"}, {}},
    {"unlink", {kPlist}, {}},
    {"unlink", {kProgram}, {}},
};

// Takes the head by value and extends that copy, so the shared kRemoval is never changed.
std::vector<SpawnCall> Then(std::vector<SpawnCall> head, const std::vector<SpawnCall>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct LegacyCase {
  const char* name;
  // Paths the fake reports as present.
  std::set<std::string> existing;
  int system_result;
  std::vector<SpawnCall> calls;
  const char* reply;
};

TEST(LegacyHelperTest, ExistenceDecidesTheRunAndTheReply) {
  const std::vector<LegacyCase> cases = {
      {"neither", {}, 0, {{"access", {kPlist}, {F_OK_MODE}}, {"access", {kProgram}, {F_OK_MODE}}}, "No legacy helper"},
      {"only the program",
       {kProgram},
       0,
       Then({{"access", {kPlist}, {F_OK_MODE}}, {"access", {kProgram}, {F_OK_MODE}}}, kRemoval),
       "Legacy helper deleted"},
      {"only the job file: the program is not tested",
       {kPlist},
       0,
       Then({{"access", {kPlist}, {F_OK_MODE}}}, kRemoval),
       "Legacy helper deleted"},
      {"both", {kPlist, kProgram}, 0, Then({{"access", {kPlist}, {F_OK_MODE}}}, kRemoval),
       "Legacy helper deleted"},
      {"failing command lines change nothing",
       {kPlist},
       -1,
       Then({{"access", {kPlist}, {F_OK_MODE}}}, kRemoval),
       "Legacy helper deleted"},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnCalls calls;
    FakeFilesAndShell files(calls);
    testing::FakeToolRuns tool_runs;
    files.existing = c.existing;
    files.system_result = c.system_result;
    RecordingConnection remote;
    HandleDeleteHelper(files, tool_runs.runs, kSettings, Request{6, {{"deletehelper", ""}, {"quit", ""}}, &remote},
                       remote);
    EXPECT_EQ(calls, c.calls);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 6u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply", c.reply}}));
  }
}

TEST(LegacyHelperTest, RepeatedRequestFindsNothingLeft) {
  SpawnCalls calls;
  FakeFilesAndShell files(calls);
  testing::FakeToolRuns tool_runs;
  files.existing = {kPlist, kProgram};
  RecordingConnection remote;
  const Request request{1, {{"deletehelper", ""}}, &remote};
  HandleDeleteHelper(files, tool_runs.runs, kSettings, request, remote);
  HandleDeleteHelper(files, tool_runs.runs, kSettings, request, remote);
  const auto sent = remote.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, (Dictionary{{"reply", "Legacy helper deleted"}}));
  EXPECT_EQ(sent[1].body, (Dictionary{{"reply", "No legacy helper"}}));
}

struct FormatCase {
  const char* name;
  std::string format;
  std::vector<std::string> values;
  std::string expected;
};

// Inserted text is not scanned again, so "/opt/%s%d" keeps its percent signs. A surplus value is
// ignored and a surplus place stays as written. In the last row "/a/" takes 3 bytes, which leaves
// 4092 for the label.
TEST(LegacyHelperTest, FormatsFillOnlyTheirPlaces) {
  const std::string long_label(5000, 'l');
  const std::vector<FormatCase> cases = {
      {"one place", "/a/%s.plist", {"x"}, "/a/x.plist"},
      {"two places in order", "%s bootout system %s", {"/bin/lc", "/p"}, "/bin/lc bootout system /p"},
      {"a value is never a format", "%s remove %s", {"/opt/%s%d", "l"}, "/opt/%s%d remove l"},
      {"percent sign escaped", "/a/100%%/%s", {"x"}, "/a/100%/x"},
      {"no place", "/fixed", {"x"}, "/fixed"},
      {"a place with no value left stays", "/a/%s/%s", {"x"}, "/a/x/%s"},
      {"cut to 4095 bytes", "/a/%s", {long_label}, ("/a/" + long_label).substr(0, 4095)},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The values are passed as a braced list, so the vector is unpacked by hand. A row needs one
    // or two values: with none this would read past the end, and a third would be silently left
    // out.
    if (c.values.size() == 1) {
      out = FormatLegacy(c.format, {c.values[0]});
    } else {
      out = FormatLegacy(c.format, {c.values[0], c.values[1]});
    }
    EXPECT_EQ(out, c.expected);
  }
}

// The bootout line contains the job file's path already filled in, while the remove line takes the
// bare label.
TEST(LegacyHelperTest, PlanFollowsTheSettings) {
  const LegacyHelperPlan plan =
      MakeLegacyHelperPlan({"org.x", "/t/%s.plist", "/t/bin/%s", "/t/lc"});
  EXPECT_EQ(plan.plist_path, "/t/org.x.plist");
  EXPECT_EQ(plan.program_path, "/t/bin/org.x");
  EXPECT_EQ(plan.bootout_line, "/t/lc bootout system /t/org.x.plist");
  EXPECT_EQ(plan.remove_line, "/t/lc remove org.x");
}

}  // namespace
}  // namespace privhelper
