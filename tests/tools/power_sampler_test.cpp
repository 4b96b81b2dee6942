#include "tools/power_sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "fakes/fake_child_processes.h"
#include "fakes/fakes.h"

namespace privhelper {
namespace {

using testing::FakeChildProcesses;
using testing::RecordingConnection;
using testing::SpawnCall;
using testing::SpawnCalls;

const std::string kSampler = "/opt/tools/sampler";

// F_GETFD fails on a closed descriptor. It answers for the number only: a file opened since under
// the same number would count as open, so check before opening anything else.
bool IsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// Keeps the stored order, so comparing the result checks the order of the keys as well as their
// presence.
std::vector<std::string> Keys(const Dictionary& body) {
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.first);
  return keys;
}

struct IntervalCase {
  const char* name;
  Dictionary request;
  const char* text;
};

TEST(PowerSamplerTest, ArgumentVectorCarriesTheTruncatedInterval) {
  const std::vector<IntervalCase> cases = {
      {"absent reads 0", {{"powermetrics", ""}}, "0"},
      {"2^32 + 1 truncates to 1", {{"powermetrics", ""}, {"sample_interval", std::int64_t{4294967297}}}, "1"},
      {"2^31 reads as -2^31",
       {{"powermetrics", ""}, {"sample_interval", std::int64_t{2147483648}}},
       "-2147483648"},
      {"negative passed on", {{"powermetrics", ""}, {"sample_interval", -250}}, "-250"},
      {"plain", {{"powermetrics", ""}, {"sample_interval", 1000}}, "1000"},
      {"a string is absent", {{"powermetrics", ""}, {"sample_interval", "1000"}}, "0"},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnCalls calls;
    FakeChildProcesses children(calls);
    testing::FakeToolRuns tool_runs;
    RecordingConnection remote;
    HandlePowerMetrics(children, tool_runs.runs, kSampler, Request{3, c.request, &remote}, remote);
    ASSERT_GE(children.calls.size(), 2u);
    const std::vector<std::string> expected = {kSampler, "powermetrics", "-s", "cpu_power",
                                               "--hide-cpu-duty-cycle", "-n", "1", "-i", c.text};
    EXPECT_EQ(children.calls[1].name, "posix_spawn");
    EXPECT_EQ(children.calls[1].strings, expected);
  }
}

TEST(PowerSamplerTest, IntervalTextIsTheFullDecimalForm) {
  EXPECT_EQ(SampleIntervalText(0), "0");
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  EXPECT_EQ(SampleIntervalText(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(SampleIntervalText(2147483647), "2147483647");
}

TEST(PowerSamplerTest, SuccessHandsTheReadEndToTheReplyAndKeepsNoEnd) {
  SpawnCalls calls;
  FakeChildProcesses children(calls);
  testing::FakeToolRuns tool_runs;
  auto remote = std::make_unique<RecordingConnection>();
  HandlePowerMetrics(children, tool_runs.runs, kSampler, Request{9, {{"powermetrics", ""}, {"sample_interval", 5}}, remote.get()},
               *remote);
  const int read_end = children.last_pipe[0];
  const int write_end = children.last_pipe[1];
  const std::vector<SpawnCall> expected = {
      {"pipe", {}, {}},
      {"posix_spawn",
       {kSampler, "powermetrics", "-s", "cpu_power", "--hide-cpu-duty-cycle", "-n", "1", "-i", "5"},
       {write_end, STDOUT_FILENO_FD, read_end}},
      {"close", {}, {write_end}},
  };
  EXPECT_EQ(children.calls, expected);
  EXPECT_EQ(children.last_actions,
            (SpawnFileActions{{SpawnFileAction::Kind::kDup2, write_end, STDOUT_FILENO_FD},
                              {SpawnFileAction::Kind::kClose, read_end}}));
  EXPECT_FALSE(IsOpen(write_end));

  {
  const auto sent = remote->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].reply_to, 9u);
  const Dictionary& body = sent[0].body;
  EXPECT_EQ(Keys(body), (std::vector<std::string>{"reply_powermetrics", "result", "pid", "fd"}));
  EXPECT_EQ(*body.GetString("reply_powermetrics"), "reply_powermetrics");
  EXPECT_EQ(body.GetInt64("result"), 1);
  EXPECT_EQ(body.GetInt64("pid"), 4321);
  const auto* fd = body.Find("fd")->get_if<DescriptorRef>();
  ASSERT_NE(fd, nullptr);
  ASSERT_NE(*fd, nullptr);
  struct stat held {};
  ASSERT_EQ(::fstat((*fd)->get(), &held), 0);
  EXPECT_TRUE(S_ISFIFO(held.st_mode));
  EXPECT_EQ((*fd)->get(), read_end) << "the reply carries the pipe's read end";
  }

  remote.reset();  // the reply is released: the helper's last hold on the read end goes
  EXPECT_FALSE(IsOpen(read_end));
}

struct FailureCase {
  const char* name;
  int pipe_result;
  int spawn_result;
  // Whether the spawn is attempted, not whether it succeeds: it is true in the row where the spawn
  // returns EAGAIN.
  bool forked;
};

TEST(PowerSamplerTest, PipeOrChildFailureAnswersResultZeroAndClosesBothEnds) {
  const std::vector<FailureCase> cases = {
      {"pipe cannot be created", -1, 0, false},
      {"child cannot be created", 0, EAGAIN, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnCalls calls;
    FakeChildProcesses children(calls);
    children.pipe_result = c.pipe_result;
    children.spawn_result = c.spawn_result;
    testing::FakeToolRuns tool_runs;
    RecordingConnection remote;
    HandlePowerMetrics(children, tool_runs.runs, kSampler, Request{4, {{"powermetrics", ""}}, &remote}, remote);
    std::vector<std::string> names;
    for (const SpawnCall& call : children.calls) names.push_back(call.name);
    if (c.forked) {
      EXPECT_EQ(names, (std::vector<std::string>{"pipe", "posix_spawn", "close", "close"}));
      EXPECT_EQ(children.calls[2].numbers, std::vector<long>{children.last_pipe[1]});
      EXPECT_EQ(children.calls[3].numbers, std::vector<long>{children.last_pipe[0]});
      EXPECT_FALSE(IsOpen(children.last_pipe[0]));
      EXPECT_FALSE(IsOpen(children.last_pipe[1]));
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"pipe"});
    }
    const auto sent = remote.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, (Dictionary{{"reply_powermetrics", "reply_powermetrics"}, {"result", 0}}));
  }
}

TEST(PowerSamplerTest, NoReplyWantedStillStartsTheToolAndKeepsNoEnd) {
  SpawnCalls calls;
  FakeChildProcesses children(calls);
  testing::FakeToolRuns tool_runs;
  RecordingConnection remote;
  HandlePowerMetrics(children, tool_runs.runs, kSampler, Request{0, {{"powermetrics", ""}}, &remote}, remote);
  ASSERT_EQ(children.calls.size(), 3u);
  EXPECT_EQ(children.calls[1].name, "posix_spawn");
  EXPECT_TRUE(remote.sent().empty());
  EXPECT_FALSE(IsOpen(children.last_pipe[0]));
  EXPECT_FALSE(IsOpen(children.last_pipe[1]));
}

}  // namespace
}  // namespace privhelper
