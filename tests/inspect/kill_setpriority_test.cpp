/*
 * Runs the kill and setpriority handlers against a fake process control and a recording
 * connection, then compares the calls made and the replies sent. A table row gives a request, the
 * result the fake returns and what must follow, and the loop builds a new fake and connection per
 * row so that nothing carries over. Kill must stop at pids of 0 and below before any call, while
 * setpriority passes them on. The closing tests cover requests with id 0, which do their work
 * unanswered, and dispatch through the command table.
 */
#include "inspect/kill_setpriority.h"

#include <gtest/gtest.h>

#include "fakes/fake_command_platform.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeProcessControl;
using testing::ProcessCall;
using testing::RecordingConnection;

// Empty `calls` means the handler must refuse by itself. Such rows keep call_result at 0, so a
// reply of -1 cannot have come from the platform.
struct KillCase {
  const char* name;
  Dictionary request;
  int call_result;
  std::vector<ProcessCall> calls;
  std::int64_t reply;
};

TEST(KillTest, PidRulesAndOutcome) {
  // Integers are cut to their low 32 bits before the pid is tested: 4294967297 is 2^32 + 1 and
  // becomes pid 1, and signal 4294967305 becomes 9. A string is not converted, so "123" reads as 0
  // and is refused.
  const std::vector<KillCase> cases = {
      {"pid 0 is refused", {{"kill", ""}, {"pid", 0}, {"signal", 9}}, 0, {}, -1},
      {"negative pid is refused", {{"kill", ""}, {"pid", -1}, {"signal", 9}}, 0, {}, -1},
      {"absent pid reads 0", {{"kill", ""}, {"signal", 9}}, 0, {}, -1},
      {"4294967296 truncates to 0", {{"kill", ""}, {"pid", std::int64_t{4294967296}}}, 0, {}, -1},
      {"4294967295 truncates to -1", {{"kill", ""}, {"pid", std::int64_t{4294967295}}}, 0, {}, -1},
      {"signal sent", {{"kill", ""}, {"pid", 123}, {"signal", 15}}, 0, {{"kill", 123, 15, 0}}, 0},
      {"absent signal is 0", {{"kill", ""}, {"pid", 123}}, 0, {{"kill", 123, 0, 0}}, 0},
      {"rejected call", {{"kill", ""}, {"pid", 99999}, {"signal", 9}}, -1, {{"kill", 99999, 9, 0}}, -1},
      {"pid and signal truncated",
       {{"kill", ""}, {"pid", std::int64_t{4294967297}}, {"signal", std::int64_t{4294967305}}},
       0,
       {{"kill", 1, 9, 0}},
       0},
      {"string pid is absent", {{"kill", ""}, {"pid", "123"}}, 0, {}, -1},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessControl process;
    process.kill_result = c.call_result;
    RecordingConnection remote;
    HandleKill(process, Request{5, c.request, &remote}, remote);
    EXPECT_EQ(process.calls, c.calls);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 5u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"kill", Value(c.reply)}}));
  }
}

struct PriorityCase {
  const char* name;
  Dictionary request;
  int call_result;
  ProcessCall call;
  const char* reply;
};

TEST(SetPriorityTest, PassesValuesOnUntested) {
  // The recorded numbers are 0, the pid and the priority. 4294967286 is 2^32 - 10, so its low 32
  // bits read as -10.
  const std::vector<PriorityCase> cases = {
      {"pid 0 is the helper itself", {{"setpriority", ""}, {"pid", 0}, {"priority", 5}}, 0,
       {"setpriority", 0, 0, 5}, "OK"},
      {"negative pid passed on", {{"setpriority", ""}, {"pid", -4}, {"priority", 5}}, -1,
       {"setpriority", 0, -4, 5}, "FAIL"},
      {"absent priority is 0", {{"setpriority", ""}, {"pid", 77}}, 0, {"setpriority", 0, 77, 0}, "OK"},
      {"truncated", {{"setpriority", ""}, {"pid", std::int64_t{4294967297}}, {"priority", std::int64_t{4294967286}}},
       0, {"setpriority", 0, 1, -10}, "OK"},
      {"failure", {{"setpriority", ""}, {"pid", 77}, {"priority", -20}}, -1, {"setpriority", 0, 77, -20}, "FAIL"},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessControl process;
    process.setpriority_result = c.call_result;
    RecordingConnection remote;
    HandleSetPriority(process, Request{8, c.request, &remote}, remote);
    EXPECT_EQ(process.calls, std::vector<ProcessCall>{c.call});
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    // The reply is a word here, where kill answers with a number.
    EXPECT_EQ(sent[0].body, (Dictionary{{"setpriority", c.reply}}));
  }
}

TEST(ProcessControlTest, WorkIsDoneEvenWithoutAReply) {
  FakeProcessControl process;
  RecordingConnection remote;
  // Id 0 asks for no reply, yet the call must still reach the platform.
  HandleKill(process, Request{0, {{"kill", ""}, {"pid", 10}, {"signal", 1}}, &remote}, remote);
  HandleSetPriority(process, Request{0, {{"setpriority", ""}, {"pid", 10}, {"priority", 3}}, &remote},
                    remote);
  EXPECT_EQ(process.calls, (std::vector<ProcessCall>{{"kill", 10, 1, 0}, {"setpriority", 0, 10, 3}}));
  EXPECT_TRUE(remote.sent().empty());
}

TEST(ProcessControlTest, ServedThroughTheTable) {
  testing::FakeCommandPlatform daemon;
  // A reference, so that calls made later through the table show up in it.
  const FakeProcessControl& process = daemon.process;
  RecordingConnection remote;
  ASSERT_NE(daemon.Find("kill"), nullptr);
  ASSERT_NE(daemon.Find("setpriority"), nullptr);
  (*daemon.Find("kill"))(Request{1, {{"kill", ""}, {"pid", 3}}, &remote}, remote);
  (*daemon.Find("setpriority"))(Request{2, {{"setpriority", ""}}, &remote}, remote);
  EXPECT_EQ(process.calls, (std::vector<ProcessCall>{{"kill", 3, 0, 0}, {"setpriority", 0, 0, 0}}));
}

}  // namespace
}  // namespace privhelper
