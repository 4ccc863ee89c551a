/*
 * Runs real programs under a temporary root and checks what reaches them, where their two output
 * streams end up and how failures are worded. Each test makes its own root, so logs and output
 * files do not mix between tests.
 */
#include "core/futils/execargv.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/futils/exec.h"
#include "support/support.h"

namespace futils {
namespace {

TEST(ExecArgv, ArgumentsReachTheProgramUntouched) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/var/log"));
  // Blanks, both kinds of quotes, a semicolon and a command substitution: a shell reading this
  // would split it or create the file "/pwned" under the root.
  const std::string odd = "a b'; $(touch " + root("/pwned") + ") \"c\"";
  // printf repeats its format while arguments remain, so "%s|" with two arguments prints each one
  // followed by a bar.
  const ExecResult r = ExecArgv({FindProgram("printf"), "%s|", odd, "--x"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.output, odd + "|--x|");
  EXPECT_FALSE(std::filesystem::exists(root("/pwned")));
  EXPECT_NE(testsupport::ReadFile(root("/var/log/executor.log")).find("printf %s| " + odd),
            std::string::npos);
}

TEST(ExecArgv, ToFileSeparatesOrJoinsTheErrorOutput) {
  testsupport::TempRoot root;
  const std::string out = root("/out.txt");
  testsupport::WriteFile(out, "old content that must go\n");
  const std::string sh = FindProgram("sh");
  const std::vector<std::string> argv = {sh, "-c", "echo to-out; echo to-err >&2; exit 3"};
  ExecResult r = ExecArgvToFile(argv, out, false);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->text().find("failed: exit status 3"), std::string::npos);
  EXPECT_EQ(testsupport::ReadFile(out), "to-out\n");
  EXPECT_EQ(r.output, "to-err\n");
  // The same file again: the exact comparison below holds only if the first run's text was
  // emptied.
  r = ExecArgvToFile(argv, out, true);
  EXPECT_EQ(testsupport::ReadFile(out), "to-out\nto-err\n");
  EXPECT_EQ(r.output, "");
  // The output file can be opened here, so the failure comes from starting the program.
  r = ExecArgvToFile({root("/no/such/program")}, out, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->text().find("failed to start"), std::string::npos);
}

// Both runners go through the one process runner: a death by signal reads
// the same from either (the file runner used to say "signal: KILL").
TEST(ExecArgv, BothRunnersNameASignalAlike) {
  testsupport::TempRoot root;
  // The shell puts its own process id for $$ and so kills itself.
  const std::vector<std::string> argv = {FindProgram("sh"), "-c", "kill -KILL $$"};
  const ExecResult piped = ExecArgv(argv);
  const ExecResult to_file = ExecArgvToFile(argv, root("/out.txt"), false);
  ASSERT_FALSE(piped.ok());
  ASSERT_FALSE(to_file.ok());
  EXPECT_NE(piped.error->text().find("failed: signal: killed"), std::string::npos)
      << piped.error->text();
  EXPECT_EQ(to_file.error->text(), piped.error->text());
}

TEST(ExecArgv, ToFileDoesNotFollowALink) {
  testsupport::TempRoot root;
  const std::string target = root("/target.txt");
  testsupport::WriteFile(target, "kept\n");
  std::filesystem::create_symlink(target, root("/out.txt"));
  const ExecResult r = ExecArgvToFile({FindProgram("echo"), "x"}, root("/out.txt"), true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->text().find("failed to start"), std::string::npos);
  // The old text proves that the open failed before it could empty the link's target.
  EXPECT_EQ(testsupport::ReadFile(target), "kept\n");
}

}  // namespace
}  // namespace futils
