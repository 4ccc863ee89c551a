/*
 * Takes a hook from unset to filled and back, checking that calls reach the off function before
 * anything is set and again after a reset.
 */
#include "core/futils/hook.h"

#include <gtest/gtest.h>

namespace futils {
namespace {

TEST(Hook, CallsTheOffBehaviourUntilFilled) {
  Hook<int(int)> hook{"Test.Double", [](int) { return -1; }};
  EXPECT_FALSE(hook.IsSet());
  EXPECT_EQ(hook(4), -1);
  hook.Set([](int x) { return 2 * x; });
  EXPECT_EQ(hook(4), 8);
  hook.Reset();
  EXPECT_EQ(hook(4), -1);
}

TEST(Hook, VoidHooksRecordTheirCalls) {
  std::vector<std::string> calls;
  Hook<void(const std::string&)> hook{"Test.Record", [](const std::string&) {}};
  hook("ignored");
  // The lambda refers to calls, which is declared before the hook and so outlives it.
  hook.Set([&](const std::string& s) { calls.push_back(s); });
  hook("seen");
  EXPECT_EQ(calls, std::vector<std::string>{"seen"});
}

}  // namespace
}  // namespace futils
