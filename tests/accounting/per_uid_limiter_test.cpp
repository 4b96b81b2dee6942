#include "accounting/per_uid_limiter.h"

#include <gtest/gtest.h>

namespace privhelper::accounting {
namespace {

TEST(PerUidLimiterTest, LimiterLetsOneLinePerUidPerInterval) {
  PerUidLimiter limiter(std::chrono::seconds(3600));
  std::uint64_t suppressed = 99;
  EXPECT_TRUE(limiter.Allow(1000, suppressed));
  EXPECT_EQ(suppressed, 0u);
  EXPECT_FALSE(limiter.Allow(1000, suppressed));
  EXPECT_FALSE(limiter.Allow(1000, suppressed));
  EXPECT_TRUE(limiter.Allow(1001, suppressed)) << "another uid has its own line";
  // A flood from many uids fills the table, then logs nothing more: no growth.
  int allowed = 0;
  for (std::uint32_t uid = 2000; uid < 2000 + 5000; ++uid) allowed += limiter.Allow(uid, suppressed) ? 1 : 0;
  EXPECT_EQ(allowed, 1024 - 2);
  EXPECT_TRUE(limiter.Allow(0, suppressed)) << "root's line is written past the flood";
  EXPECT_FALSE(limiter.Allow(0, suppressed)) << "and held to one per interval like any other";
  PerUidLimiter now(std::chrono::seconds(0));
  EXPECT_TRUE(now.Allow(7, suppressed));
  EXPECT_TRUE(now.Allow(7, suppressed));
}

}  // namespace
}  // namespace privhelper::accounting
