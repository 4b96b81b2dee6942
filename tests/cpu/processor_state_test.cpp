/*
 * Asks whether one processor is running, through the query function, the "isrunning" handler and
 * finally the command table. The query gives 1 for running, 0 for stopped and -1 for a failure;
 * the handler answers one more than that, so 0 means failure. The host calls are compared as an
 * exact sequence, which shows that a list once obtained is released on the failure paths too.
 */
#include "cpu/processor_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_command_platform.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeHostProcessors;
using testing::HostCall;
using testing::RecordingConnection;

// The failure fields default to no failure. The calls are the complete expected sequence, and the
// length of running sets how many processors the host has.
struct IsRunningCase {
  const char* name;
  Dictionary request;
  std::vector<std::int32_t> running;
  kern_return_t special_port = 0;
  kern_return_t processors = 0;
  std::set<int> unreadable = {};
  std::vector<HostCall> calls;
  std::int64_t reply;
};

// Calls for an index outside the list: the list must be fetched to learn its length, no processor
// is read, and the list is still released.
const std::vector<HostCall> kListOnly = {
    {"host_get_special_port"}, {"host_processors"}, {"vm_deallocate"}};

// The same sequence with one read before the release, used for successful and failed reads alike.
std::vector<HostCall> ReadOf(int index) {
  return {{"host_get_special_port"}, {"host_processors"}, {"processor_info", index},
          {"vm_deallocate"}};
}

TEST(IsRunningTest, StateIndexAndFailures) {
  // The index is cut to its low 32 bits and taken as signed, so 2^32 + 1 is 1 and 2^31 is
  // negative. Those cases and the string one use a host with 0 running and 1 stopped, so the
  // answer (2 or 1) also tells which processor was read.
  const std::vector<IsRunningCase> cases = {
      {"running answers 2", {{"isrunning", ""}, {"cpu", 1}}, {1, 1}, 0, 0, {}, ReadOf(1), 2},
      {"stopped answers 1", {{"isrunning", ""}, {"cpu", 1}}, {1, 0}, 0, 0, {}, ReadOf(1), 1},
      {"absent cpu is index 0", {{"isrunning", ""}}, {1, 0}, 0, 0, {}, ReadOf(0), 2},
      {"2^32+1 is index 1", {{"isrunning", ""}, {"cpu", (std::int64_t{1} << 32) + 1}}, {1, 0}, 0,
       0, {}, ReadOf(1), 1},
      {"string cpu is absent", {{"isrunning", ""}, {"cpu", "1"}}, {1, 0}, 0, 0, {}, ReadOf(0), 2},
      {"privileged port refused", {{"isrunning", ""}, {"cpu", 1}}, {1, 1}, 8, 0, {},
       {{"host_get_special_port"}}, 0},
      {"processor list refused", {{"isrunning", ""}, {"cpu", 1}}, {1, 1}, 0, 5, {},
       {{"host_get_special_port"}, {"host_processors"}}, 0},
      {"unreadable state, list still released", {{"isrunning", ""}, {"cpu", 1}}, {1, 1}, 0, 0, {1},
       ReadOf(1), 0},
      {"index equal to the count", {{"isrunning", ""}, {"cpu", 2}}, {1, 1}, 0, 0, {}, kListOnly, 0},
      {"far index", {{"isrunning", ""}, {"cpu", 1000000}}, {1, 1}, 0, 0, {}, kListOnly, 0},
      {"negative index", {{"isrunning", ""}, {"cpu", -1}}, {1, 1}, 0, 0, {}, kListOnly, 0},
      {"2^31 is the most negative index", {{"isrunning", ""}, {"cpu", std::int64_t{1} << 31}},
       {1, 1}, 0, 0, {}, kListOnly, 0},
  };
  for (const IsRunningCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostProcessors host(static_cast<int>(c.running.size()));
    host.running = c.running;
    host.special_port_status = c.special_port;
    host.processors_status = c.processors;
    host.unreadable = c.unreadable;
    RecordingConnection remote;
    HandleIsRunning(host, Request{4, c.request, &remote}, remote);
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(host.lists_out, 0);
    EXPECT_EQ(host.bad_releases, 0);
    EXPECT_EQ(host.bad_info_requests, 0);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply_to, 4u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"isrunning", Value(c.reply)}}));
  }
}

// With three processors, index 3 is the first one out of range and gives the same -1 as the
// unreadable processor 2.
TEST(IsRunningTest, QueryGivesTheStateItself) {
  FakeHostProcessors host(3);
  host.running = {1, 0, 1};
  EXPECT_EQ(QueryProcessorRunning(host, 0), 1);
  EXPECT_EQ(QueryProcessorRunning(host, 1), 0);
  EXPECT_EQ(QueryProcessorRunning(host, 3), -1);
  host.unreadable = {2};
  EXPECT_EQ(QueryProcessorRunning(host, 2), -1);
  EXPECT_EQ(host.lists_out, 0);
}

TEST(CpuCommandsTest, ServedThroughTheTable) {
  testing::FakeCommandPlatform daemon;
  // A reference, so the state set here is the one the table's handlers work on.
  FakeHostProcessors& host = daemon.host;
  host.running = {1, 1};
  // Every sysctl request fails in this test, which is why the processor counts below come back as
  // zeros.
  daemon.sysctl.error_value = ENOENT;
  const std::vector<std::pair<Dictionary, Dictionary>> exchanges = {
      {{{"isrunning", ""}, {"cpu", 1}}, {{"isrunning", 2}}},
      {{{"setcpucount", ""}, {"count", 1}}, {{"setcpu", "OK"}}},
      {{{"requestcpuinfo", ""}},
       {{"cpuinfo", Dictionary{{"logical_cpu_max", 0}, {"physical_cpu_max", 0},
                               {"logical_cpu", 0}, {"physical_cpu", 0}}}}},
      {{{"throttle", ""}}, {{"throttle", "FAIL"}}},
  };
  // The exchanges share one host and their order matters: processor 1 must be queried before
  // "setcpucount" stops it, or the first answer would be 1.
  for (const auto& [request, reply] : exchanges) {
    // The lookup relies on each request listing its command key first.
    const std::string key = request.items().front().first;
    SCOPED_TRACE(key);
    const CommandHandler* handler = daemon.Find(key);
    ASSERT_NE(handler, nullptr);
    RecordingConnection remote;
    (*handler)(Request{1, request, &remote}, remote);
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, reply);
  }
  // "setcpucount" 1 stopped processor 1 on the way.
  EXPECT_EQ(host.Running(), std::vector<int>{0});
}

}  // namespace
}  // namespace privhelper
