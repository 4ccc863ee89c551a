/*
 * Checks that Root follows the environment variable from call to call, and that the clock can be
 * fixed, moved and released.
 */
#include "core/futils/root.h"

#include <gtest/gtest.h>

#include "support/support.h"

namespace futils {
namespace {

TEST(Root, PrefixesOnlyWhenSet) {
  testsupport::TempRoot root;
  EXPECT_EQ(Root("/etc/nginx"), root.path() + "/etc/nginx");
  ::setenv("REVERSE_PROXY_ROOT", "/tmp/x/", 1);
  // The slash that ends the variable must not be doubled in the result.
  EXPECT_EQ(Root("/etc/nginx"), "/tmp/x/etc/nginx");
  ::unsetenv("REVERSE_PROXY_ROOT");
  EXPECT_EQ(Root("/etc/nginx"), "/etc/nginx");
}

TEST(Clock, TestsCanFixAndMoveTime) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  SetNowForTest(t);
  EXPECT_EQ(Now(), t);
  AdvanceNowForTest(std::chrono::minutes(10));
  EXPECT_EQ(Now(), t + std::chrono::minutes(10));
  ResetNowForTest();
  // The fixed time lies years back, so a clock still held at t plus ten minutes would fail here.
  EXPECT_GT(Now(), t + std::chrono::hours(24 * 365 * 2));
}

}  // namespace
}  // namespace futils
