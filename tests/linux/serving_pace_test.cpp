// When a connection's thread gives up wake-up preemption, and when it takes it back.
#include "platform/linux/serving_pace.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace privhelper::linux_platform {
namespace {

using namespace std::chrono_literals;
using Class = ServingPace::Class;

struct Step {
  int reads;  // requests read after `waited` each
  std::chrono::nanoseconds waited;
  Class after;
};

struct PaceCase {
  std::string name;
  std::vector<Step> steps;
};

class ServingPaceTest : public ::testing::TestWithParam<PaceCase> {};

TEST_P(ServingPaceTest, TheClassFollowsTheWaits) {
  ServingPace pace;
  int step_number = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step_number++);
    Class now = Class::kNormal;
    for (int i = 0; i < step.reads; ++i) now = pace.Read(step.waited);
    EXPECT_EQ(now, step.after);
  }
}

constexpr int kRun = ServingPace::kQuickRun;

INSTANTIATE_TEST_SUITE_P(
    Waits, ServingPaceTest,
    ::testing::Values(
        PaceCase{"OneShortOfTheRunStaysNormal", {{kRun - 1, 10us, Class::kNormal}, {1, 10us, Class::kBatch}}},
        PaceCase{"ASlowerRequestStartsTheCountAgain",
                 {{kRun - 1, 10us, Class::kNormal}, {1, 2ms, Class::kNormal}, {kRun - 1, 10us, Class::kNormal},
                  {1, 10us, Class::kBatch}}},
        PaceCase{"JustUnderTheQuickWaitCounts", {{kRun, 999us, Class::kBatch}}},
        PaceCase{"ABatchConnectionKeepsItThroughShortPauses",
                 {{kRun, 10us, Class::kBatch}, {1, 49ms, Class::kBatch}, {1, 10us, Class::kBatch}}},
        PaceCase{"APauseMakesItNormalAndItMustEarnTheBatchAgain",
                 {{kRun, 10us, Class::kBatch},
                  {1, 50ms, Class::kNormal},
                  {kRun - 1, 10us, Class::kNormal},
                  {1, 10us, Class::kBatch}}},
        PaceCase{"PollingTenTimesASecondNeverBatches", {{10 * kRun, 100ms, Class::kNormal}}}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

TEST(ServingPaceResetTest, ABlockingCommandEndsTheBatchAndTheCount) {
  ServingPace pace;
  for (int i = 0; i < kRun; ++i) pace.Read(10us);
  ASSERT_EQ(pace.Read(10us), Class::kBatch);
  pace.Reset();
  for (int i = 0; i < kRun - 1; ++i) ASSERT_EQ(pace.Read(10us), Class::kNormal);
  EXPECT_EQ(pace.Read(10us), Class::kBatch);
}

}  // namespace
}  // namespace privhelper::linux_platform
