/*
 * Sets the number of running processors through the "setcpucount" handler and checks which
 * processors it visits, starts and stops, and in what order. Walk bundles a fake host, sysctl and
 * clock, sends one request and returns the answer text, after which a test reads the calls the
 * fakes recorded. Processor 0 is never visited but counts towards the number asked for, so a count
 * of 4 means three others. The parameterised table covers the choice of processors; the separate
 * tests cover failed reads, failed state changes, refused host calls and a request that wants no
 * reply.
 */
#include "cpu/core_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeClock;
using testing::FakeHostProcessors;
using testing::FakeSysctl;
using testing::RecordingConnection;
using testing::SysctlCall;

using Indices = std::vector<int>;

// One walk through the handler: the request, the host, the reply.
struct Walk {
  // The thread type defaults to 1, the value that turns on the hyper-threading rules; a test of
  // the plain rules passes another.
  explicit Walk(int processors, std::int32_t thread_type = 1) : host(processors) {
    sysctl.read_value = thread_type;
  }
  // Every processor but 0 stopped before the walk.
  void StopAllButZero() {
    // Writes the fake's state directly, so no stop is recorded and the call lists checked later
    // hold the handler's calls alone.
    for (std::size_t i = 1; i < host.running.size(); ++i) host.running[i] = 0;
  }
  std::string Run(Dictionary body) {
    // Adds the command key here, so callers supply just the three numbers.
    body.Set("setcpucount", "");
    RecordingConnection remote;
    HandleSetCpuCount(host, sysctl, clock, Request{7, std::move(body), &remote}, remote);
    const auto sent = remote.sent();
    // Anything but exactly one reply, to request 7 and with a single entry, becomes a text that no
    // test expects. A malformed answer thus shows up as a readable mismatch in the caller's
    // comparison.
    if (sent.size() != 1 || sent[0].reply_to != 7 || sent[0].body.size() != 1) return "no reply";
    const std::string* answer = sent[0].body.GetString("setcpu");
    return answer == nullptr ? "no setcpu" : *answer;
  }

  FakeHostProcessors host;
  FakeSysctl sysctl;
  FakeClock clock;
};

Dictionary Ask(std::int64_t count, std::int64_t hyper, std::int64_t prefer_phys) {
  return {{"count", count}, {"hyper", hyper}, {"prefer_phys", prefer_phys}};
}

// The lists are in call order and leave out processor 0, except running_after, which is the final
// state in ascending order and includes it.
struct WalkCase {
  const char* name;
  int processors;
  std::int32_t thread_type;
  std::int64_t count, hyper, prefer_phys;
  Indices visits, asked_to_run, asked_to_stop, running_after;
};

// GoogleTest finds this by the argument's namespace and prints the case name in failures instead
// of a dump of the struct's bytes.
void PrintTo(const WalkCase& c, std::ostream* out) { *out << c.name; }

class WorkedExamples : public ::testing::TestWithParam<WalkCase> {};

// Run twice: from all running, the stops show what was asked to stop; from all stopped
// but processor 0, the starts show what was asked to run. The walk is the same.
TEST_P(WorkedExamples, VisitsAsksAndLeavesRunning) {
  // A change is requested just where the state differs, so one run cannot show both lists: with
  // everything running, the processors meant to run cause no call, and with everything stopped,
  // those meant to stop cause none.
  const WalkCase& c = GetParam();
  for (const bool all_running : {true, false}) {
    SCOPED_TRACE(all_running ? "all running before" : "only processor 0 running before");
    Walk walk(c.processors, c.thread_type);
    if (!all_running) walk.StopAllButZero();
    EXPECT_EQ(walk.Run(Ask(c.count, c.hyper, c.prefer_phys)), "OK");
    EXPECT_EQ(walk.host.Indices("processor_info"), c.visits);
    if (all_running) {
      EXPECT_EQ(walk.host.Indices("processor_exit"), c.asked_to_stop);
      EXPECT_EQ(walk.host.Indices("processor_start"), Indices{});
    } else {
      EXPECT_EQ(walk.host.Indices("processor_start"), c.asked_to_run);
      EXPECT_EQ(walk.host.Indices("processor_exit"), Indices{});
    }
    EXPECT_EQ(walk.host.Running(), c.running_after);
    // The processor list is handed to the caller by the host, so each walk must give it back
    // exactly once and with the right arguments.
    EXPECT_EQ(walk.host.lists_out, 0);
    EXPECT_EQ(walk.host.bad_releases, 0);
    EXPECT_EQ(walk.host.bad_info_requests, 0);
    // The handler pauses after a failed state change, and none fails here.
    EXPECT_TRUE(walk.clock.pauses.empty());
    EXPECT_EQ(walk.sysctl.calls,
              (std::vector<SysctlCall>{{"hw.cputhreadtype", sizeof(std::int32_t), std::nullopt, 0}}));
  }
}

// Plain order. With hyper 1 and count 4, processors 1, 2 and 3 run; with hyper 0 on a thread type
// of 1, odd processors are stopped whatever the count.
const Indices kAllSeven = {1, 2, 3, 4, 5, 6, 7};
// Even processors first, then odd ones, used when prefer_phys is set and the thread type is 1. A
// count of 6 with hyper 1 runs 2, 4, 6, 1 and 3, which with processor 0 makes six.
const Indices kPhysicalFirst = {2, 4, 6, 1, 3, 5, 7};

INSTANTIATE_TEST_SUITE_P(
    CoreCount, WorkedExamples,
    ::testing::Values(
        WalkCase{"count4_hyper0_physical", 8, 1, 4, 0, 1, kPhysicalFirst, {2, 4, 6}, {1, 3, 5, 7},
                 {0, 2, 4, 6}},
        WalkCase{"count6_hyper1_physical", 8, 1, 6, 1, 1, kPhysicalFirst, {2, 4, 6, 1, 3}, {5, 7},
                 {0, 1, 2, 3, 4, 6}},
        WalkCase{"count4_hyper1_plain", 8, 1, 4, 1, 0, kAllSeven, {1, 2, 3}, {4, 5, 6, 7},
                 {0, 1, 2, 3}},
        WalkCase{"count6_hyper0_plain", 8, 1, 6, 0, 0, kAllSeven, {2, 4, 6}, {1, 3, 5, 7},
                 {0, 2, 4, 6}},
        WalkCase{"count0_hyper1_physical", 8, 1, 0, 1, 1, kPhysicalFirst, {}, kPhysicalFirst, {0}},
        WalkCase{"no_hyperthreading_prefer_phys", 4, 0, 2, 0, 1, {1, 2, 3}, {1}, {2, 3}, {0, 1}},
        // Edge cases of the count.
        WalkCase{"negative_count_stops_all", 8, 1, -3, 1, 0, kAllSeven, {}, kAllSeven, {0}},
        WalkCase{"count1_stops_all", 8, 1, 1, 1, 1, kPhysicalFirst, {}, kPhysicalFirst, {0}},
        WalkCase{"count_above_processors_runs_all", 8, 1, 100, 1, 0, kAllSeven, kAllSeven, {},
                 {0, 1, 2, 3, 4, 5, 6, 7}},
        WalkCase{"count_at_processors_physical", 8, 1, 8, 1, 1, kPhysicalFirst, kPhysicalFirst,
                 {}, {0, 1, 2, 3, 4, 5, 6, 7}},
        WalkCase{"hyper0_large_count_plain", 8, 1, 100, 0, 0, kAllSeven, {2, 4, 6}, {1, 3, 5, 7},
                 {0, 2, 4, 6}},
        WalkCase{"hyper0_large_count_physical", 8, 1, 100, 0, 1, kPhysicalFirst, {2, 4, 6},
                 {1, 3, 5, 7}, {0, 2, 4, 6}},
        // Hosts of one and two processors.
        WalkCase{"one_processor", 1, 0, 4, 1, 1, {}, {}, {}, {0}},
        WalkCase{"two_processors_physical_first", 2, 1, 2, 1, 1, {1}, {1}, {}, {0, 1}},
        // "hw.cputhreadtype" other than 1: no hyper-threading, odd ones are not refused.
        WalkCase{"thread_type_2_is_not_hyperthreading", 8, 2, 6, 0, 1, kAllSeven,
                 {1, 2, 3, 4, 5}, {6, 7}, {0, 1, 2, 3, 4, 5}},
        // The count is cut to its low 32 bits: 2^32 + 3 is 3.
        WalkCase{"count_truncated", 4, 0, (std::int64_t{1} << 32) + 3, 0, 0, {1, 2, 3}, {1, 2},
                 {3}, {0, 1, 2}}),
    [](const ::testing::TestParamInfo<WalkCase>& info) { return std::string(info.param.name); });

TEST(CoreCountTest, UnreadableThreadTypeWalksThePlainOrder) {
  Walk walk(8);
  // A failed read is treated as no hyper-threading. The request asks for hyper 0 and the physical
  // order, yet both are ignored: processors 1, 2 and 3 run, odd ones included.
  walk.sysctl.error_value = ENOENT;
  EXPECT_EQ(walk.Run(Ask(4, 0, 1)), "OK");
  EXPECT_EQ(walk.host.Indices("processor_info"), kAllSeven);
  EXPECT_EQ(walk.host.Indices("processor_exit"), (Indices{4, 5, 6, 7}));
  EXPECT_EQ(walk.host.Running(), (Indices{0, 1, 2, 3}));
}

TEST(CoreCountTest, UnreadableProcessorIsLeftAloneAndAnotherRunsInItsPlace) {
  for (const bool all_running : {true, false}) {
    SCOPED_TRACE(all_running ? "all running before" : "only processor 0 running before");
    Walk walk(8);
    if (!all_running) walk.StopAllButZero();
    // Processor 2 cannot be read, so it is neither changed nor counted and processor 4 takes its
    // place.
    walk.host.unreadable = {2};
    EXPECT_EQ(walk.Run(Ask(4, 1, 0)), "OK");
    EXPECT_EQ(walk.host.Indices("processor_info"), kAllSeven);
    if (all_running) {
      EXPECT_EQ(walk.host.Indices("processor_exit"), (Indices{5, 6, 7}));
      // Five run although four were asked for, because processor 2 was running already and is left
      // as it was.
      EXPECT_EQ(walk.host.Running(), (Indices{0, 1, 2, 3, 4}));
    } else {
      EXPECT_EQ(walk.host.Indices("processor_start"), (Indices{1, 3, 4}));
      EXPECT_EQ(walk.host.Running(), (Indices{0, 1, 3, 4}));
    }
    EXPECT_EQ(walk.host.lists_out, 0);
  }
}

// A state change is tried at most ten times. Unlike an unreadable processor, one whose change
// keeps failing still uses up a place, so no other is started for it.
TEST(CoreCountTest, RetriesAreBoundedAndAFailedProcessorStillCounts) {
  struct Case {
    const char* name;
    int failures;
    int attempts;
  };
  for (const Case& c : {Case{"fails ten times", 1000, 10}, Case{"fails three times", 3, 4},
                        Case{"fails nine times", 9, 10}, Case{"first attempt works", 0, 1}}) {
    SCOPED_TRACE(c.name);
    Walk walk(8);
    walk.StopAllButZero();
    walk.host.failures[1] = c.failures;
    EXPECT_EQ(walk.Run(Ask(4, 1, 0)), "OK");
    // Processor 1 counts as running either way, so 2 and 3 are the next to start.
    EXPECT_EQ(walk.host.Indices("processor_start"),
              [&] {
                // The retries come directly after each other, before the walk moves on: three
                // failures give 1, 1, 1, 1, 2, 3.
                Indices starts(static_cast<std::size_t>(c.attempts), 1);
                starts.insert(starts.end(), {2, 3});
                return starts;
              }());
    // Each failure is followed by a pause, the tenth included: three failures give three pauses, a
    // thousand give ten.
    const int failed = std::min(c.failures, kStateAttempts);
    EXPECT_EQ(walk.clock.pauses,
              std::vector<std::uint32_t>(static_cast<std::size_t>(failed), 10000u));
    // Ten failures leave processor 1 stopped, so three run instead of four and the answer is still
    // "OK".
    const Indices running_after = c.failures >= 10 ? Indices{0, 2, 3} : Indices{0, 1, 2, 3};
    EXPECT_EQ(walk.host.Running(), running_after);
  }
}

TEST(CoreCountTest, ProcessorAlreadyInTheAskedStateCostsOneRead) {
  Walk walk(8);
  // The start is mixed on purpose: of the processors meant to run only 2 is stopped, and of those
  // meant to stop only 6 is running. Those two calls are the whole work.
  walk.host.running = {1, 1, 0, 1, 0, 0, 1, 0};
  EXPECT_EQ(walk.Run(Ask(4, 1, 0)), "OK");
  EXPECT_EQ(walk.host.Indices("processor_info"), kAllSeven);
  EXPECT_EQ(walk.host.Indices("processor_start"), (Indices{2}));
  EXPECT_EQ(walk.host.Indices("processor_exit"), (Indices{6}));
  EXPECT_EQ(walk.host.Running(), (Indices{0, 1, 2, 3}));
}

TEST(CoreCountTest, RefusedListTouchesNothing) {
  struct Case {
    const char* name;
    kern_return_t special_port, processors;
    std::vector<testing::HostCall> calls;
  };
  // Each step depends on the one before, so a refusal ends the sequence: without the port no list
  // is requested, and without the list there is nothing to release.
  const std::vector<Case> cases = {
      {"privileged port refused", 8, 0, {{"host_get_special_port"}}},
      {"processor list refused", 0, 5, {{"host_get_special_port"}, {"host_processors"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk walk(8);
    walk.host.special_port_status = c.special_port;
    walk.host.processors_status = c.processors;
    EXPECT_EQ(walk.Run(Ask(1, 0, 0)), "FAIL");
    EXPECT_EQ(walk.host.calls, c.calls);
    // The thread type is read after the list is obtained, so a refused list leaves sysctl unasked.
    EXPECT_TRUE(walk.sysctl.calls.empty());
    EXPECT_EQ(walk.host.Running(), (Indices{0, 1, 2, 3, 4, 5, 6, 7}));
    // Called directly, the function returns the host's own status, which the handler turns into
    // "FAIL". This second run adds to the recorded calls, so it has to follow the checks above.
    EXPECT_EQ(CoreCountAdjuster(walk.host, walk.sysctl, walk.clock, 1, 0, 0),
              c.special_port != 0 ? c.special_port : c.processors);
  }
}

// Calls the handler directly because Walk::Run sends request id 7 and expects a reply. With id 0
// nothing is sent, but the processors are changed all the same.
TEST(CoreCountTest, AbsentFieldsReadZeroAndTheWalkRunsWithoutAReply) {
  Walk walk(4, 0);
  RecordingConnection remote;
  HandleSetCpuCount(walk.host, walk.sysctl, walk.clock,
                    Request{0, {{"setcpucount", ""}}, &remote}, remote);
  EXPECT_TRUE(remote.sent().empty());
  // Count 0: every processor but 0 stops.
  EXPECT_EQ(walk.host.Indices("processor_exit"), (Indices{1, 2, 3}));
  EXPECT_EQ(walk.host.lists_out, 0);
}

}  // namespace
}  // namespace privhelper
