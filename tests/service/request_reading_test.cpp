/*
 * Pins how request fields are read: integers are narrowed to 32 bits by dropping the high half, a
 * value of another type counts as 0, a command key needs a string, and a pid is refused when it is
 * negative.
 */
#include "service/request_reading.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace privhelper {
namespace {

TEST(RequestReadingTest, IntegersAreCutToTheirLow32Bits) {
  struct Case {
    Value value;
    std::int32_t expected;
  };
  const Case cases[] = {
      {Value(std::int64_t{4294967297}), 1},
      {Value(std::int64_t{4294967295}), -1},
      {Value(std::int64_t{2147483648}), std::numeric_limits<std::int32_t>::min()},
      {Value(std::int64_t{-1}), -1},
      {Value(std::int64_t{4294967296}), 0},
      {Value(std::int64_t{2147483647}), 2147483647},
      {Value(std::int64_t{-2147483649}), 2147483647},
      {Value(std::numeric_limits<std::int64_t>::min()), 0},
      {Value(std::numeric_limits<std::int64_t>::max()), -1},
      {Value(std::int64_t{123}), 123},
      // Not an int64: counts as absent.
      {Value(std::uint64_t{1} << 63), 0},
      {Value("12"), 0},
      {Value(true), 0},
      {Value(3.0), 0},
      {Value(Null{}), 0},
  };
  // 4294967297 is 2^32 + 1 and keeps 1, while 4294967295 has its low 32 bits all set and reads as
  // -1. -2147483649 lies one below the int32 range and comes round to 2147483647.
  for (const Case& c : cases) {
    Dictionary request{{"pid", c.value}};
    EXPECT_EQ(ReadInt32(request, "pid"), c.expected);
    EXPECT_EQ(ReadPid(request), c.expected);
  }
  EXPECT_EQ(ReadInt32(Dictionary{}, "pid"), 0);
}

TEST(RequestReadingTest, CommandKeyNeedsAStringValue) {
  const Dictionary request{{"empty", ""}, {"text", "x"}, {"number", 1}, {"flag", false}};
  EXPECT_TRUE(HasCommandKey(request, "empty"));
  EXPECT_TRUE(HasCommandKey(request, "text"));
  EXPECT_FALSE(HasCommandKey(request, "number"));
  EXPECT_FALSE(HasCommandKey(request, "flag"));
  EXPECT_FALSE(HasCommandKey(request, "absent"));
}

TEST(RequestReadingTest, OnlyNegativePidsAreRefused) {
  EXPECT_TRUE(IsRefusedPid(-1));
  EXPECT_TRUE(IsRefusedPid(std::numeric_limits<std::int32_t>::min()));
  EXPECT_FALSE(IsRefusedPid(0));
  EXPECT_FALSE(IsRefusedPid(1));
  // The check sees the narrowed pid: 4294967295 has become -1 by then and is refused.
  EXPECT_TRUE(IsRefusedPid(ReadPid(Dictionary{{"pid", std::int64_t{4294967295}}})));
}

}  // namespace
}  // namespace privhelper
