/*
 * Runs the two handlers HandleRequestCpuInfo and HandleThrottle against fakes and checks
 * everything that leaves them. Each table row sets the statuses or error value the fake returns,
 * hands the handler a request tied to a recording connection, then compares the recorded system
 * calls, the log lines where there are any, and the one reply sent. Fakes are built anew for each
 * row, so no recorded call or line carries over into the next. Failures appear in the reply as
 * zeros or "FAIL", not as a missing reply.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cpu/processor_summary.h"
#include "cpu/throttle.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeHostProcessors;
using testing::HostCall;
using testing::RecordingConnection;

Dictionary CpuInfo(std::int64_t logical_max, std::int64_t physical_max, std::int64_t logical,
                   std::int64_t physical) {
  return Dictionary{{"cpuinfo", Dictionary{{"logical_cpu_max", logical_max},
                                           {"physical_cpu_max", physical_max},
                                           {"logical_cpu", logical},
                                           {"physical_cpu", physical}}}};
}

struct SummaryCase {
  const char* name;
  kern_return_t version_status, info_status;
  host_basic_info info;
  std::vector<HostCall> calls;
  Dictionary reply;
};

// The reply comes from the record only when both calls succeed. If the first call fails the second
// is not made, and if the second fails the values already in the record must not leak into the
// reply.
TEST(ProcessorSummaryTest, CountsOrZeros) {
  // Members in record order: ..., physical_cpu, physical_cpu_max, logical_cpu, logical_cpu_max.
  const host_basic_info eight{9, 9, 9, 9, 9, 1, 3, 4, 7, 8, 9};
  // By the member order above, physical_cpu is -2, physical_cpu_max 4, logical_cpu -1 and
  // logical_cpu_max 8, which gives CpuInfo(8, 4, -1, -2).
  const host_basic_info negative{0, 0, 0, 0, 0, 0, -2, 4, -1, 8, 0};
  const std::vector<HostCall> both = {{"host_kernel_version"}, {"host_info"}};
  const std::vector<SummaryCase> cases = {
      {"both calls succeed", 0, 0, eight, both, CpuInfo(8, 4, 7, 3)},
      {"negative values keep their sign", 0, 0, negative, both, CpuInfo(8, 4, -1, -2)},
      {"kernel version fails", 5, 0, eight, {{"host_kernel_version"}}, CpuInfo(0, 0, 0, 0)},
      {"host info fails after writing the record", 0, 5, eight, both, CpuInfo(0, 0, 0, 0)},
  };
  for (const SummaryCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostProcessors host;
    host.kernel_version_status = c.version_status;
    host.host_info_status = c.info_status;
    host.basic_info = c.info;
    RecordingConnection remote;
    HandleRequestCpuInfo(host, Request{2, {{"requestcpuinfo", ""}}, &remote}, remote);
    EXPECT_EQ(host.calls, c.calls);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.reply);
    // The key order of the nested dictionary is part of the reply.
    const Dictionary* nested = sent[0].body.Find("cpuinfo")->get_if<Dictionary>();
    ASSERT_NE(nested, nullptr);
    // Stops here on a shorter dictionary, since the loop below indexes items() up to the length of
    // kSummaryKeys.
    ASSERT_EQ(nested->size(), kSummaryKeys.size());
    for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
      EXPECT_EQ(nested->items()[i].first, kSummaryKeys[i]);
    }
  }
}

struct ThrottleCase {
  const char* name;
  Dictionary request;
  int error;
  std::int32_t written;
  const char* reply;
  std::vector<std::string> log;
};

// The value is cut to 32 bits and written without a range check: 2^32+1 keeps only its low bits
// and writes 1, while 2 goes through and it is the system call that refuses it.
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
    // Compared with a list of one call, so a retry after an error or a second write would fail the
    // row as well.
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
