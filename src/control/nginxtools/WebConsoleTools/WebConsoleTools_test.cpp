/*
 * Checks the listing of site files against a temporary root, so the machine's own nginx
 * directories play no part. The tests fill directories below that root with files of known names
 * and times, then compare the list with what was written.
 */
#include "control/nginxtools/WebConsoleTools/WebConsoleTools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/support.h"

namespace WebConsoleTools {
namespace {

// The content is written first, since writing would set the modification time again; utime then
// fixes access and modification time to the known value.
void Touch(const std::string& path, std::int64_t mtime) {
  testsupport::WriteFile(path, "server {}\n");
  struct utimbuf t {
    mtime, mtime
  };
  ::utime(path.c_str(), &t);
}

TEST(ConfigsOnDisk, ListsSiteFilesOfReverseThenStream) {
  testsupport::TempRoot root;
  // This directory's name goes on after ".conf", so the pattern rejects it like the stray files
  // below.
  std::filesystem::create_directories(root("/etc/nginx/reverse.d/10-3.conf.d"));
  std::filesystem::create_directories(root("/etc/nginx/stream.d"));
  Touch(root("/etc/nginx/reverse.d/2-7.conf"), 1700000000);
  Touch(root("/etc/nginx/reverse.d/10-3.conf"), 1700000100);
  for (const char* other : {"default.conf", "2-7.conf.bak", "x-7.conf", "2-.conf", "27.conf"}) {
    Touch(root("/etc/nginx/reverse.d/") + other, 1);
  }
  Touch(root("/etc/nginx/stream.d/0-12.conf"), 1700000200);

  const auto list = ConfigsOnDisk();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Filename, "10-3.conf");  // name order: "1" sorts before "2"
  EXPECT_EQ(list[0].SiteID, 3);
  EXPECT_EQ(list[0].FileTime, 1700000100);
  EXPECT_EQ(list[1].Filename, "2-7.conf");
  EXPECT_EQ(list[1].SiteID, 7);
  EXPECT_EQ(list[2].Filename, "0-12.conf");
  EXPECT_EQ(list[2].SiteID, 12);
  EXPECT_EQ(list[2].FileTime, 1700000200);

  EXPECT_EQ(nlohmann::ordered_json(list[2]).dump(),
            R"({"filename":"0-12.conf","filetime":1700000200,"siteid":12})");
}

TEST(ConfigsOnDisk, EmptyWhenNoDirectory) {
  testsupport::TempRoot root;
  // Neither directory exists yet.
  EXPECT_TRUE(ConfigsOnDisk().empty());
  std::filesystem::create_directories(root("/etc/nginx/stream.d"));
  Touch(root("/etc/nginx/stream.d/1-5.conf"), 5);
  ASSERT_EQ(ConfigsOnDisk().size(), 1u);  // one missing directory spoils nothing
}

}  // namespace
}  // namespace WebConsoleTools
