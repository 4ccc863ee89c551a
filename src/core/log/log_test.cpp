#include "core/log/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/futils/caller.h"
#include "support/support.h"

namespace rplog {
namespace {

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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[0]["message"], "tag[x.y:1] Starting internal cron...");
  EXPECT_TRUE(lines[0]["time"].is_number_integer());
  EXPECT_FALSE(lines[0].contains("error"));
  EXPECT_EQ(lines[1]["level"], "error");
  EXPECT_EQ(lines[1]["error"], "exit status 2");
  EXPECT_EQ(lines[1]["message"], "run <failed> \"cmd\"\n");
  EXPECT_NE(testsupport::ReadFile(root("/var/log/reverse-proxy.log")).find("\\u003cfailed\\u003e"),
            std::string::npos);
}

TEST(Logger, ReopensTheFileOnSetup) {
  testsupport::TempRoot root;
  const std::string path = root("/var/log/reverse-proxy.log");
  ASSERT_TRUE(rplog::Setup(false));
  Info("before rotation");
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(rplog::Setup(false));
  Info("after rotation");
  ASSERT_EQ(Lines(path).size(), 1u);
  EXPECT_EQ(Lines(path)[0]["message"], "after rotation");
}

TEST(Logger, ReportsAFileThatCannotBeOpened) {
  testsupport::TempRoot root;
  testsupport::WriteFile(root("/var/log"), "a file where the directory should be");
  auto r = rplog::Setup(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Failed to open log file");
}

TEST(Logger, DebugModeWritesConsoleFormToStandardOutput) {
  testsupport::TempRoot root;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(rplog::Setup(true));
  Debug("debug line {}", 7);
  ErrorWith(futils::Fail("boom"), "bad");
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(rplog::Setup(false));
  EXPECT_NE(out.find(" DBG debug line 7\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" ERR bad error=boom\n"), std::string::npos) << out;
  // RFC 3339: 2026-12-14T13:57:06Z or with a numeric offset.
  EXPECT_EQ(out[4], '-');
  EXPECT_EQ(out[10], 'T');
  EXPECT_FALSE(testsupport::ReadFile(root("/var/log/reverse-proxy.log")).find("debug line") !=
               std::string::npos);
}

}  // namespace
}  // namespace rplog
