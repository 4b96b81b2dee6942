#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cpu/processor_summary.h"
#include "fakes/fake_host_processors.h"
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

TEST(ProcessorSummaryTest, CountsOrZeros) {
  // Members in record order: ..., physical_cpu, physical_cpu_max, logical_cpu, logical_cpu_max.
  const host_basic_info eight{9, 9, 9, 9, 9, 1, 3, 4, 7, 8, 9};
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
    ASSERT_EQ(nested->size(), kSummaryKeys.size());
    for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
      EXPECT_EQ(nested->items()[i].first, kSummaryKeys[i]);
    }
  }
}

}  // namespace
}  // namespace privhelper
