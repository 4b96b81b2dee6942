// "throttle": the request's value written as received, a refusal logged.
#include "io/throttle.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::RecordingConnection;

struct ThrottleCase {
  const char* name;
  Dictionary request;
  int error;
  std::int32_t written;
  const char* reply;
  std::vector<std::string> log;
};

TEST(ThrottleTest, WritesAsReceivedAndLogsARefusal) {
  const std::vector<ThrottleCase> cases = {
      {"enable 1", {{"throttle", ""}, {"enable", 1}}, 0, 1, "OK", {}},
      {"absent enable writes 0", {{"throttle", ""}}, 0, 0, "OK", {}},
      {"2^32+1 writes 1", {{"throttle", ""}, {"enable", (std::int64_t{1} << 32) + 1}}, 0, 1, "OK",
       {}},
      {"2 is passed on and refused", {{"throttle", ""}, {"enable", 2}}, EINVAL, 2, "FAIL",
       {"sysctlbyname(debug.lowpri_throttle_enabled): Invalid argument"}},
      {"no such value", {{"throttle", ""}, {"enable", 1}}, ENOENT, 1, "FAIL",
       {"sysctlbyname(debug.lowpri_throttle_enabled): No such file or directory"}},
      {"no rights", {{"throttle", ""}, {"enable", 0}}, EPERM, 0, "FAIL",
       {"sysctlbyname(debug.lowpri_throttle_enabled): Operation not permitted"}},
  };
  for (const ThrottleCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSysctl sysctl;
    sysctl.error_value = c.error;
    testing::FakeLog log;
    RecordingConnection remote;
    HandleThrottle(sysctl, log, Request{3, c.request, &remote}, remote);
    EXPECT_EQ(sysctl.calls, (std::vector<testing::SysctlCall>{
                                {"debug.lowpri_throttle_enabled", std::nullopt, c.written, 4}}));
    EXPECT_EQ(log.lines(), c.log);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"throttle", c.reply}}));
  }
}

}  // namespace
}  // namespace privhelper
