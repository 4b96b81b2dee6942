#include "tools/tool_runs.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_child_processes.h"
#include "fakes/fake_files_shell.h"
#include "fakes/fake_signal_masks.h"
#include "fakes/fakes.h"
#include "tools/boot_script.h"
#include "tools/legacy_helper.h"
#include "tools/power_sampler.h"

namespace privhelper {
namespace {

using testing::FakeToolRuns;
using testing::RecordingConnection;

constexpr std::uint32_t kAlice = 1000;
constexpr std::uint32_t kBob = 1001;
constexpr std::uint32_t kCarol = 1002;

// Two a user, five in all: users together get three, root keeps two.
TEST(ToolRunsTest, EachUserAndEveryoneStopAtTheirBoundAndRootKeepsItsShare) {
  FakeToolRuns fake({.per_uid = 2, .total = 5});
  ToolRuns& runs = fake.runs;
  std::vector<ToolRuns::Slot> held;
  auto take = [&](std::uint32_t uid) {
    std::optional<ToolRuns::Slot> slot = runs.Take(uid);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  struct Step {
    const char* what;
    std::uint32_t uid;
    bool granted;
  };
  const std::vector<Step> steps = {
      {"alice's first", kAlice, true},   {"alice's second", kAlice, true},
      {"alice's third: her bound", kAlice, false},
      {"bob's first", kBob, true},       {"carol's first: users' three are taken", kCarol, false},
      {"root's first", 0, true},         {"root's second", 0, true},
      {"root's third: its own bound", 0, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(take(step.uid), step.granted);
  }
  EXPECT_EQ(runs.InFlight(), 5);
  EXPECT_EQ(runs.InFlight(kAlice), 2);
  held.erase(held.begin());  // one of alice's ends
  EXPECT_EQ(runs.InFlight(kAlice), 1);
  EXPECT_TRUE(take(kCarol));
  held.clear();
  EXPECT_EQ(runs.InFlight(), 0);
}

TEST(ToolRunsTest, AChildHoldsItsRunUntilItEnds) {
  FakeToolRuns fake({.per_uid = 1, .total = 2});
  fake.children.running = {700};
  fake.runs.HoldWhileRunning(*fake.runs.Take(kAlice), 700);
  EXPECT_EQ(fake.runs.InFlight(kAlice), 1);
  EXPECT_FALSE(fake.runs.Take(kAlice).has_value());
  fake.children.running.clear();  // it ended
  EXPECT_EQ(fake.runs.InFlight(kAlice), 0);
  // A child collected before anyone asked gives its run back at the first question.
  fake.runs.HoldWhileRunning(*fake.runs.Take(kAlice), 701);
  EXPECT_EQ(fake.runs.InFlight(), 0);
}

// Past the bound each tool command answers in its own shape and starts nothing.
TEST(ToolRunsTest, PastTheBoundEachCommandAnswersInItsShapeAndRunsNothing) {
  struct Case {
    const char* name;
    std::function<void(ToolRuns&, testing::SpawnCalls&, const Request&, Connection&)> serve;
    Dictionary request;
    Dictionary refused;
  };
  const std::string kPlist = "/L/legacy.plist";
  const LegacyHelperSettings legacy{"legacy", "/L/%s.plist", "/P/%s", "/bin/launchctl"};
  const std::vector<Case> cases = {
      {"sampler",
       [](ToolRuns& runs, testing::SpawnCalls& calls, const Request& request, Connection& remote) {
         testing::FakeChildProcesses children(calls);
         HandlePowerMetrics(children, runs, "/usr/bin/sampler", request, remote);
       },
       {{"powermetrics", ""}},
       {{"reply_powermetrics", "reply_powermetrics"}, {"result", 0}}},
      {"boot script",
       [](ToolRuns& runs, testing::SpawnCalls& calls, const Request& request, Connection& remote) {
         testing::FakeChildProcesses children(calls);
         testing::FakeSignalMasks masks(calls);
         testing::FakeLog log;
         HandleApplyBoot(children, runs, masks, log, request, remote);
         // The command is logged all the same: it is what the client asked for.
         EXPECT_EQ(log.lines().size(), 1u);
       },
       {{"applyboot", ""}, {"script", "/s"}, {"install", "i"}, {"plist", "p"}, {"gyrotune", "g"},
        {"settings", "s"}},
       {{"applyboot", std::string(kApplyBootRefused)}}},
      {"legacy removal",
       [&](ToolRuns& runs, testing::SpawnCalls& calls, const Request& request, Connection& remote) {
         testing::FakeFilesAndShell files(calls);
         files.existing = {kPlist};
         HandleDeleteHelper(files, runs, legacy, request, remote);
       },
       {{"deletehelper", ""}},
       {{"reply", std::string(kLegacyHelperRefused)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolRuns fake({.per_uid = 1, .total = 3});
    const std::optional<ToolRuns::Slot> alices = fake.runs.Take(kAlice);
    ASSERT_TRUE(alices);
    // The reply `uid` gets, and whether anything was started or removed for it.
    auto serve_as = [&](std::uint32_t uid) {
      testing::SpawnCalls calls;
      RecordingConnection remote;
      remote.euid = uid;
      c.serve(fake.runs, calls, Request{7, c.request, &remote}, remote);
      EXPECT_EQ(remote.sent().size(), 1u);
      bool acted = false;
      for (const testing::SpawnCall& call : calls) {
        acted = acted || call.name == "posix_spawn" || call.name == "pidfd_spawnp" || call.name == "system" ||
                call.name == "unlink";
      }
      return std::make_pair(remote.sent().empty() ? Dictionary{} : remote.sent()[0].body, acted);
    };
    EXPECT_EQ(serve_as(kAlice), std::make_pair(c.refused, false));
    // Another user is served, and the run is given back once the command is done.
    const auto [reply, acted] = serve_as(kBob);
    EXPECT_NE(reply, c.refused);
    EXPECT_TRUE(acted);
    EXPECT_EQ(fake.runs.InFlight(kBob), 0);
  }
}

}  // namespace
}  // namespace privhelper
