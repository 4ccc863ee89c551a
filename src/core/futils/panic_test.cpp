/*
 * Checks the recovered text for a normal return, a standard exception and two thrown values of
 * other types, and recovery inside a caller's own catch block.
 */
#include "core/futils/panic.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace futils {
namespace {

// Lives in the unnamed namespace, which the demangled name expected below spells out.
struct NotAnException {};

TEST(CatchPanic, NamesWhatWasThrown) {
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"returns", [] {}, std::nullopt},
      {"std_exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"int", [] { throw 42; }, "unknown exception of type int"},
      {"own_type", [] { throw NotAnException{}; },
       "unknown exception of type futils::(anonymous namespace)::NotAnException"},
  };
  for (const auto& c : cases) {
    const auto panic = CatchPanic(c.fn);
    // Fatal on a mismatch, so the dereferences below cannot hit an empty optional.
    ASSERT_EQ(panic.has_value(), c.value.has_value()) << c.name;
    if (!panic) continue;
    EXPECT_EQ(panic->value, *c.value) << c.name;
    EXPECT_FALSE(panic->stack.empty()) << c.name;
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(panic->stack.rfind("#0 ", 0), 0u) << panic->stack;
  }
}

TEST(CatchPanic, CurrentPanicInsideOwnCatch) {
  try {
    throw std::logic_error("handler failed");
  } catch (...) {
    EXPECT_EQ(CurrentPanic().value, "handler failed");
  }
}

}  // namespace
}  // namespace futils
