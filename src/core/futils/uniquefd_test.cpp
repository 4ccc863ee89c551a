#include "core/futils/uniquefd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <type_traits>

namespace futils {
namespace {

// A copy would close the descriptor twice, the second time perhaps one the
// kernel has handed to another open by then.
static_assert(!std::is_copy_constructible_v<UniqueFd>);
static_assert(!std::is_copy_assignable_v<UniqueFd>);
static_assert(std::is_nothrow_move_constructible_v<UniqueFd>);

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesOnceWhateverPathItTakes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd keep(p[1]);
  {
    UniqueFd first(p[0]);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.ok());  // NOLINT(bugprone-use-after-move): the point of the test
    UniqueFd assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.get(), p[0]);
    EXPECT_TRUE(IsOpen(p[0])) << "a moved-from owner closed the descriptor";
  }
  EXPECT_FALSE(IsOpen(p[0]));

  const int other = ::dup(keep.get());
  ASSERT_GE(other, 0);
  keep.reset(other);
  EXPECT_FALSE(IsOpen(p[1])) << "reset keeps the old descriptor open";
  EXPECT_EQ(keep.Close(), 0);
  EXPECT_FALSE(keep.ok());
  EXPECT_FALSE(IsOpen(other));
  EXPECT_EQ(keep.Close(), 0) << "closing an empty owner is a no-op";

  UniqueFd given(::dup(STDERR_FILENO));
  const int raw = given.release();
  EXPECT_FALSE(given.ok());
  EXPECT_TRUE(IsOpen(raw)) << "release must not close";
  ::close(raw);
}

}  // namespace
}  // namespace futils
