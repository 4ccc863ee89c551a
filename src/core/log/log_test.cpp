/*
 * Tests the logger through its output: each test sets up a temporary root, calls Setup, logs, and
 * then reads back the log file or the captured standard output. The logger is shared by the whole
 * process, so a destination chosen in one test stays in use until a later Setup succeeds.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/futils/caller.h"
#include "core/log/cut.h"
#include "support/support.h"

namespace rplog {
namespace {

// A line that is not valid JSON makes parse throw, which fails the calling test, so reading the
// file back also checks its format.
std::vector<nlohmann::json> Lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(testsupport::ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(Logger, WritesOneJsonObjectPerLineAtInfoAndAbove) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  Debug("hidden {}", 1);
  Info("{} Starting internal cron...", "tag[x.y:1]");
  ErrorWith(futils::Fail("exit status 2"), "run <failed> \"{}\"\n", "cmd");
  const auto lines = Lines(root("/var/log/reverse-proxy.log"));
  // Three calls, two lines: the debug one is below the level that Setup(false) sets.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["message"], "tag[x.y:1] Starting internal cron...");
  EXPECT_TRUE(lines[0]["time"].is_number_integer());
  EXPECT_FALSE(lines[0].contains("error"));
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["error"], "exit status 2");
  EXPECT_EQ(lines[1]["message"], "run <failed> \"cmd\"\n");
  // Looks at the raw bytes, because parsing has already turned the escapes back into '<' and '>'.
  EXPECT_NE(testsupport::ReadFile(root("/var/log/reverse-proxy.log")).find("\\u003cfailed\\u003e"),
            std::string::npos);
}

TEST(Logger, ReopensTheFileOnSetup) {
  testsupport::TempRoot root;
  const std::string path = root("/var/log/reverse-proxy.log");
  ASSERT_TRUE(rplog::Setup(false));
  Info("before rotation");
  // The open stream follows the renamed file, so only the second Setup makes lines go to a new
  // file at the old name.
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(rplog::Setup(false));
  Info("after rotation");
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_EQ(Lines(path)[0]["message"], "after rotation");
}

TEST(Logger, ReportsAFileThatCannotBeOpened) {
  testsupport::TempRoot root;
  // With a plain file in the directory's place, the log's path cannot be created or opened.
  testsupport::WriteFile(root("/var/log"), "a file where the directory should be");
  auto r = rplog::Setup(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to open log file");
}

TEST(Logger, RefusesALinkAtTheLogsName) {
  testsupport::TempRoot root;
  const std::string target = root("/elsewhere");
  testsupport::WriteFile(target, "root's file\n");
  std::filesystem::create_directories(root("/var/log"));
  ASSERT_EQ(::symlink(target.c_str(), root("/var/log/reverse-proxy.log").c_str()), 0);
  auto r = rplog::Setup(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to open log file");
  // The failed Setup left the earlier destination in use, so this line goes there and the link's
  // target keeps its content.
  Info("must not reach the target");
  EXPECT_EQ(testsupport::ReadFile(target), "root's file\n");
}

TEST(Logger, CapsEveryLineAndCutsValuesAtCharacters) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  const std::string huge(3 * kMaxMessageBytes, 'x');
  // "body [" and "]" add 7 bytes to the 49152 of huge, so 49159 - 16384 = 32775 bytes are cut. The
  // note "...[32775 bytes cut]" takes 20 bytes, within the 40 allowed on top of the limit.
  ErrorWith(futils::Fail(huge), "body [{}]", huge);
  const auto lines = Lines(root("/var/log/reverse-proxy.log"));
  ASSERT_EQ(lines.size(), 1u);
  const std::string message = lines[0]["message"];
  EXPECT_LE(message.size(), kMaxMessageBytes + 40);
  EXPECT_TRUE(
      message.ends_with(fmt::format("...[{} bytes cut]", huge.size() + 7 - kMaxMessageBytes)))
      << message.substr(message.size() - 40);
  EXPECT_LE(lines[0]["error"].get<std::string>().size(), kMaxMessageBytes + 40);

  struct Case {
    const char* name;
    std::string text;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"short stays", "abc", 3, "abc"},
      {"ascii", "abcdef", 3, "abc...[3 bytes cut]"},
      // "é" is two bytes: never split.
      {"inside a character",
       "a\xc3\xa9"
       "b",
       2, "a...[3 bytes cut]"},
      {"after a character",
       "a\xc3\xa9"
       "b",
       3, "a\xc3\xa9...[1 bytes cut]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.text, c.max), c.out) << c.name;
}

TEST(Logger, DebugModeWritesConsoleFormToStandardOutput) {
  testsupport::TempRoot root;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rplog::Setup(true));
  Debug("debug line {}", 7);
  ErrorWith(futils::Fail("boom"), "bad");
  const std::string out = testing::internal::GetCapturedStdout();
  // Takes the shared logger off standard output again and creates the log file that the last check
  // reads.
  ASSERT_TRUE(rplog::Setup(false));
  EXPECT_NE(out.find(" DBG debug line 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ERR bad error=boom\n"), std::string::npos) << out;
  // RFC 3339: 2026-12-14T13:57:06Z or with a numeric offset.
  EXPECT_EQ(out[4], '-');
  // The console line starts with the time, so the date's ten characters put 'T' at index 10.
  EXPECT_EQ(out[10], 'T');
  EXPECT_FALSE(testsupport::ReadFile(root("/var/log/reverse-proxy.log")).find("debug line") !=
               std::string::npos);
}

}  // namespace
}  // namespace rplog
