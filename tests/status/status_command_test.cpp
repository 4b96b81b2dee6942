// "status" over a fake of what the messaging layer reports, and the summary's wording.
#include "status/status_command.h"

#include <gtest/gtest.h>

#include "fakes/fake_daemon_status.h"
#include "fakes/fakes.h"
#include "support/protocol.h"

namespace privhelper {
namespace {

using testing::FakeDaemonStatus;
using testing::RecordingConnection;

TEST(StatusTest, ReplyHoldsEveryConnectionShareAndFile) {
  FakeDaemonStatus status;
  status.connections = {{42, 1000, "/usr/bin/mon", "/etc/privhelper/clients.d/mon.conf", "read quit", "read", 7, 2},
                        {9, 0, "/usr/bin/privhelperctl", "built-in", "all", "", 1, 0}};
  status.shares = {{"connections", 2, 1}, {"tool_runs", 1, 0}};
  status.users_held = 2;
  status.files = {{"/etc/privhelper/clients.d/mon.conf", "ok: read quit, polkit"},
                  {"/usr/share/privhelper/clients.d/x.conf", "masked"}};
  status.summary = {2, 3, 1};
  RecordingConnection remote;
  HandleStatus(status, Request{8, {{"status", ""}}, &remote}, remote);
  const auto sent = remote.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_to, 8u);
  EXPECT_EQ(testing::ReplyShapeProblem("status", sent[0].body), "");
  const Dictionary expected{
      {"status",
       Dictionary{{"summary", "2 clients connected, 3 denials in the last minute, 1 tool run in flight"},
                  {"connections",
                   Array{Dictionary{{"pid", 42},
                                    {"uid", 1000},
                                    {"executable", "/usr/bin/mon"},
                                    {"admitted_by", "/etc/privhelper/clients.d/mon.conf"},
                                    {"grant", "read quit"},
                                    {"polkit", "read"},
                                    {"served", 7},
                                    {"denied", 2}},
                         Dictionary{{"pid", 9},
                                    {"uid", 0},
                                    {"executable", "/usr/bin/privhelperctl"},
                                    {"admitted_by", "built-in"},
                                    {"grant", "all"},
                                    {"polkit", ""},
                                    {"served", 1},
                                    {"denied", 0}}}},
                  {"shares",
                   Dictionary{{"connections", Dictionary{{"in_use", 2}, {"users_in_use", 1}}},
                              {"tool_runs", Dictionary{{"in_use", 1}, {"users_in_use", 0}}},
                              {"users_held", 2}}},
                  {"policy_files",
                   Array{Dictionary{{"path", "/etc/privhelper/clients.d/mon.conf"}, {"state", "ok: read quit, polkit"}},
                         Dictionary{{"path", "/usr/share/privhelper/clients.d/x.conf"}, {"state", "masked"}}}}}}};
  EXPECT_EQ(sent[0].body, expected);

  // A sender that wants no reply gets none.
  RecordingConnection silent;
  HandleStatus(status, Request{0, {{"status", ""}}, &silent}, silent);
  EXPECT_TRUE(silent.sent().empty());
}

TEST(StatusTest, SummaryLineCountsInWords) {
  struct Case {
    StatusSummary summary;
    const char* line;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, "0 clients connected, 0 denials in the last minute, 0 tool runs in flight"},
      {{1, 1, 1}, "1 client connected, 1 denial in the last minute, 1 tool run in flight"},
      {{12, 40, 3}, "12 clients connected, 40 denials in the last minute, 3 tool runs in flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(StatusLine(c.summary), c.line);
  }
}

}  // namespace
}  // namespace privhelper
