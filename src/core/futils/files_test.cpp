#include "core/futils/files.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "core/compressor/compressor.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace futils {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::string Text(const Result<>& r) { return r ? "" : r.error().text(); }

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

void SetMtime(const std::string& path, std::int64_t secs) {
  timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

struct stat Lstat(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST(FileExistence, LinksBlanksAndDirectories) {
  testsupport::TempRoot root;
  fs::create_symlink(root("/nowhere"), root("/dangling"));
  WriteFile(root("/f"), "  text \n");
  EXPECT_TRUE(FileExists(root("/dangling")));
  EXPECT_TRUE(FileExists("  " + root("/f") + " "));
  EXPECT_FALSE(FileExists(root("/nowhere")));
  EXPECT_EQ(FileGetContents(root("/f")), "text");
  EXPECT_EQ(FileGetContents(" " + root("/f")), "");

  fs::create_directories(root("/a/sub"));
  fs::create_directories(root("/target"));
  fs::create_symlink(root("/target"), root("/abs_link"));
  fs::create_symlink("sub", root("/a/rel_link"));
  fs::create_symlink("target", root("/a/rel_elsewhere"));
  // The working directory holds "target" but not "sub": a relative target
  // must be read next to the link.
  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  struct Case {
    std::string path;
    bool dir;
  } cases[] = {
      {"", false},
      {"target", false},  // relative, though it names a directory here
      {root("/target"), true},
      {" " + root("/target") + " ", true},
      {root("/abs_link"), true},
      {root("/a/rel_link"), true},
      {root("/a/rel_elsewhere"), false},
      {root("/f"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDirDirectory(c.path), c.dir) << "[" << c.path << "]";
  EXPECT_TRUE(IsLink(root("/abs_link")));
  EXPECT_EQ(ReadLink(root("/abs_link")), root("/target"));
  EXPECT_EQ(ReadLink(root("/f")), root("/f"));
  EXPECT_FALSE(SocketExists(root("/f")));
}

TEST(RmRF, RefusesGuardedPathsInEveryForm) {
  testsupport::TempRoot root;
  const std::string T = root.path();
  const auto base = [](const std::string& p) {
    return "Remove recusrively this base path " + p + " is denied";
  };
  const auto prefix = [](const std::string& p) {
    return "RmRF(): Remove recusrively this base path " + p + " recusrsively is denied";
  };
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"/a", base("/a")},
      {"/var", base("/var")},
      {"/var/", "Remove recusrively this base path /var// is denied"},
      {"/var//", base("/var//")},
      {"/var/.", base("/var/.")},
      {"/home/zelmar", base("/home/zelmar")},
      {"/usr/bin/x", prefix("/usr/bin/x")},
      {"/usr//bin/x", prefix("/usr//bin/x")},
      {"/var/../etc", base("/var/../etc")},
      {"/var/x/../../etc", base("/var/x/../../etc")},
      {T + "/var", base(T + "/var")},
      {T + "/var/", "Remove recusrively this base path " + T + "/var// is denied"},
      {T + "/home/zelmar", base(T + "/home/zelmar")},
      {T + "/usr/bin/x", prefix(T + "/usr/bin/x")},
  };
  fs::create_directories(root("/usr/bin/x"));
  fs::create_directories(root("/home/zelmar/keep"));
  for (const auto& c : cases) EXPECT_EQ(Text(RmRF(c.path)), c.error) << c.path;
  EXPECT_TRUE(fs::exists(root("/usr/bin/x")));
  EXPECT_TRUE(fs::exists(root("/home/zelmar/keep")));
}

TEST(RmRF, RemovesTreesAndLeavesOtherPathsAlone) {
  testsupport::TempRoot root;
  WriteFile(root("/var/x/a/b"), "b");
  WriteFile(root("/outside/keep"), "k");
  fs::create_symlink(root("/outside"), root("/var/x/link"));
  ASSERT_EQ(Text(RmRF(root("/var/x"))), "");
  EXPECT_FALSE(fs::exists(root("/var/x")));
  EXPECT_TRUE(fs::exists(root("/var")));
  EXPECT_EQ(ReadFile(root("/outside/keep")), "k");

  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  EXPECT_EQ(Text(RmRF("outside")), "");
  EXPECT_EQ(Text(RmRF(root("/outside/keep"))), "");
  EXPECT_TRUE(fs::exists(root("/outside/keep")));
}

TEST(CreateDir, QuotesAndSuspiciousBareNames) {
  testsupport::TempRoot root;
  ASSERT_TRUE(rplog::Setup(false));
  CreateDir(" '" + root("/quoted/deep") + "' ");
  CreateDir("\"" + root("/dq") + "\"");
  EXPECT_TRUE(fs::is_directory(root("/quoted/deep")));
  EXPECT_TRUE(fs::is_directory(root("/dq")));
  EXPECT_EQ(Lstat(root("/quoted/deep")).st_mode & 0777, 0755u);

  ASSERT_EQ(::chdir(root.path().c_str()), 0);
  CreateDir("bare");
  EXPECT_TRUE(fs::is_directory(root("/bare")));
  rplog::Flush();
  const std::string log = ReadFile(root("/var/log/reverse-proxy.log"));
  EXPECT_THAT(log, HasSubstr("Create Directory suspicious [bare]"));
  EXPECT_THAT(log, HasSubstr("[futils.CreateDir:"));
  EXPECT_THAT(log, HasSubstr("--\\u003e core/futils/dirs.cpp:"));
  EXPECT_THAT(log, HasSubstr("files_test.cpp:"));
}

TEST(WholeFiles, WritesCopiesAndExclusiveNewFiles) {
  testsupport::TempRoot root;
  ASSERT_EQ(Text(FilePutContents("  " + root("/w") + "\n", "one")), "");
  EXPECT_EQ(ReadFile(root("/w")), "one");
  EXPECT_EQ(Lstat(root("/w")).st_mode & 0777, 0644u);
  ::chmod(root("/w").c_str(), 0600);
  ASSERT_EQ(Text(FilePutContents(root("/w"), "two")), "");
  EXPECT_EQ(Lstat(root("/w")).st_mode & 0777, 0600u);

  EXPECT_EQ(Text(CopyFile(root("/w"), " " + root("/w"))), "");
  EXPECT_EQ(Text(CopyFile(root("/none"), root("/c"))), root("/none") + " no such file");
  ASSERT_EQ(Text(CopyFile(root("/w"), root("/c"))), "");
  EXPECT_EQ(ReadFile(root("/c")), "two");
  EXPECT_EQ(Lstat(root("/c")).st_mode & 0777, 0644u);  // 0666 less the umask

  WriteFile(root("/victim"), "keep");
  fs::create_symlink(root("/victim"), root("/planted"));
  EXPECT_THAT(Text(FilePutContentsNew(root("/planted"), "x")), HasSubstr("open "));
  EXPECT_THAT(Text(FilePutContentsNew(root("/w"), "x")), HasSubstr("file exists"));
  EXPECT_EQ(ReadFile(root("/victim")), "keep");
  ASSERT_EQ(Text(FilePutContentsNew(root("/fresh"), "x")), "");
  EXPECT_EQ(ReadFile(root("/fresh")), "x");
}

TEST(Lines, HeadTailAndCount) {
  testsupport::TempRoot root;
  WriteFile(root("/log"), Lines(1, 100));
  auto head = FileHead10(root("/log"));
  ASSERT_EQ(head.size(), 15u);
  EXPECT_EQ(head.front(), "line 1");
  EXPECT_EQ(head.back(), "line 15");
  auto tail = FileTail10(root("/log"));
  ASSERT_EQ(tail.size(), 15u);
  EXPECT_EQ(tail.front(), "line 86");
  EXPECT_EQ(tail.back(), "line 100");
  EXPECT_EQ(CountLinesOfFile(root("/log")), 100);

  WriteFile(root("/crlf"), "a\r\nb\r\nlast");
  EXPECT_THAT(FileHead10(root("/crlf")), ElementsAre("a", "b", "last"));
  EXPECT_EQ(CountLinesOfFile(root("/crlf")), 3);

  WriteFile(root("/long"), std::string(70 * 1024, 'x') + "\nafter\n");
  EXPECT_TRUE(FileHead10(root("/long")).empty());
  EXPECT_TRUE(FileTail10(root("/long")).empty());
  EXPECT_EQ(CountLinesOfFile(root("/missing")), 0);
  EXPECT_TRUE(FileHead10(root("/missing")).empty());

  ASSERT_TRUE(compressor::CompressGZ(root("/log"), root("/log.gz")));
  head = FileHead10(root("/log.gz"));
  ASSERT_EQ(head.size(), 15u);
  EXPECT_EQ(head.back(), "line 15");
  tail = FileTail10(root("/log.gz"));
  ASSERT_EQ(tail.size(), 15u);
  EXPECT_EQ(tail.front(), "line 86");
  EXPECT_EQ(tail.back(), "line 100");
}

TEST(WholeFiles, Md5) {
  testsupport::TempRoot root;
  WriteFile(root("/abc"), "abc");
  EXPECT_EQ(MD5File(root("/abc")), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(MD5File(root("/none")), "");
}

TEST(GobFile, RoundTripAndDamage) {
  testsupport::TempRoot root;
  const std::string path = root("/state.gob");
  EXPECT_TRUE(GobFileGet(path).empty());
  std::map<std::string, std::string> values = {
      {"a", "1"}, {"b", std::string(200, 'b')}, {"c", "3"}};
  ASSERT_EQ(Text(GobFilePut(path, values)), "");
  EXPECT_EQ(GobFileGet(path), values);

  // Cut inside the value of "b": "a" survives, the file goes.
  const std::string bytes = ReadFile(path);
  WriteFile(path, bytes.substr(0, bytes.find(std::string(50, 'b'))));
  const auto partial = GobFileGet(path);
  EXPECT_EQ(partial, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_FALSE(fs::exists(path));

  WriteFile(path, "not cbor at all");
  EXPECT_TRUE(GobFileGet(path).empty());
  EXPECT_FALSE(fs::exists(path));
}

TEST(Listings, ScanSizesAndTimes) {
  testsupport::TempRoot root;
  const std::string d = root("/d");
  WriteFile(d + "/b", std::string(1000, 'b'));
  WriteFile(d + "/a", std::string(1000, 'a'));
  WriteFile(d + "/sub/deep", std::string(2000, 'c'));
  WriteFile(d + "/sub/z/deeper", "");
  fs::create_symlink("sub", d + "/link_to_dir");
  SetMtime(d + "/a", 1000);
  SetMtime(d + "/b", 3000);
  SetMtime(d + "/sub", 5000);

  EXPECT_THAT(DirectoryScan(d), ElementsAre("a", "b", "link_to_dir"));
  EXPECT_THAT(DirectoryScanOrdered(d), ElementsAre("link_to_dir", "b", "a"));
  EXPECT_THAT(DirDirs(d), ElementsAre("sub"));
  auto all = ScanDir(d);
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(d + "/a", d + "/b", d + "/link_to_dir", d + "/sub/deep",
                                d + "/sub/z/deeper"));
  auto none = ScanDir(d + "/a");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::create_symlink(d, root("/d_link"));
  EXPECT_EQ(DirFilesRecursive(root("/d_link")).size(), 5u);
  // 1000 + 1000 + 2000 + the link's own 3 bytes.
  EXPECT_EQ(DirectorySizeKiB(root("/d_link")), 3);
  SetMtime(d + "/link_to_dir", 2000);
  EXPECT_EQ(DirectoryLastModifiedFileTime(d), 3000);
  EXPECT_EQ(DirectoryLastModifiedFileTime(d + "/a"), 0);
  EXPECT_TRUE(DirectoryScan("d").empty());
}

// Other programs write the trees we walk: entries that come and go while
// a walk lists them never end it; the ones that stay are all found.
TEST(Listings, WalkSkipsEntriesThatVanish) {
  testsupport::TempRoot root;
  const std::string d = root("/busy");
  WriteFile(d + "/stays/file", "x");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = d + "/n" + std::to_string(i % 64);
      WriteFile(name + "/f", "");
      fs::remove_all(name);
    }
  });
  int failed = 0;
  for (int i = 0; i < 2000; ++i) {
    auto walked = ScanDir(d);
    if (!walked) {
      ++failed;
      ADD_FAILURE() << walked.error().text();
      break;
    }
    EXPECT_NE(std::find(walked->begin(), walked->end(), d + "/stays/file"), walked->end());
  }
  stop = true;
  churn.join();
  EXPECT_EQ(failed, 0);
}

TEST(Removal, KeepLastNFilesPrunesOldest) {
  testsupport::TempRoot root;
  const std::string d = root("/snap");
  for (int i = 0; i < 53; ++i) {
    const std::string p = d + "/s" + std::to_string(i);
    WriteFile(p, "x");
    SetMtime(p, 100000 + i);
  }
  ASSERT_EQ(Text(KeepLastNFiles(d, 60)), "");
  EXPECT_EQ(DirectoryScan(d).size(), 53u);
  ASSERT_EQ(Text(KeepLastNFiles(d, 50)), "");
  EXPECT_EQ(DirectoryScan(d).size(), 50u);
  for (const char* gone : {"/s0", "/s1", "/s2"}) EXPECT_FALSE(fs::exists(d + gone));
  EXPECT_TRUE(fs::exists(d + "/s3"));

  fs::create_directories(d + "/old/full");
  SetMtime(d + "/old", 1);
  EXPECT_THAT(Text(KeepLastNFiles(d, 50)), HasSubstr("directory not empty"));
}

TEST(Removal, FilesInDirAndEmptyDirectories) {
  testsupport::TempRoot root;
  const std::string d = root("/d");
  WriteFile(d + "/f1", "");
  WriteFile(d + "/f2", "");
  WriteFile(root("/target"), "t");
  fs::create_symlink(root("/target"), d + "/link");
  fs::create_directories(d + "/sub");
  ASSERT_EQ(Text(RemoveAllFilesInDir(d)), "");
  EXPECT_THAT(DirectoryScan(d), ElementsAre("link"));
  EXPECT_TRUE(fs::is_directory(d + "/sub"));
  EXPECT_EQ(Text(RemoveAllFilesInDir(root("/none"))), "");

  EXPECT_EQ(Text(RemoveDirectoryIfEmpty(d)), d + " Directory is not empty");
  EXPECT_THAT(Text(RemoveDirectoryIfEmpty(root("/none"))), HasSubstr("failed to read directory: "));
  EXPECT_EQ(Text(RemoveDirectoryIfEmpty(d + "/sub")), "");
  EXPECT_FALSE(fs::exists(d + "/sub"));
  DeleteFile(d + "/link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d + "/link")));
  EXPECT_EQ(ReadFile(root("/target")), "t");
}

TEST(Times, SizesAndMinutes) {
  testsupport::TempRoot root;
  WriteFile(root("/f"), "12345");
  SetMtime(root("/f"), 1700000000);
  EXPECT_EQ(FileSize(root("/f")), 5);
  EXPECT_EQ(FileSizeBytes(root("/f")), 5);
  EXPECT_EQ(FileSize(root("/none")), 0);
  EXPECT_EQ(FileModifyTime(root("/f")), 1700000000);
  EXPECT_EQ(FileModifyTime(root("/none")), 0);
  EXPECT_EQ(FileTime(root("/none")), 10000000);
  SetNowForTest(std::chrono::system_clock::from_time_t(1700000000 + 599));
  EXPECT_EQ(FileTimeMin(root("/f")), 9);
  EXPECT_EQ(FileTimeMin(root("/none")), (1700000000 + 599 - 10000000) / 60);
  ResetNowForTest();
}

TEST(TempFiles, FreshNamesInTheTempDirectory) {
  testsupport::TempRoot root;
  const std::string a = TempFileName();
  const std::string b = TempFileName();
  EXPECT_NE(a, b);
  EXPECT_THAT(a,
              MatchesRegex(root("/home/zelmar/tmp") +
                           "/tempfile_files_test\\.cpp\\..*\\.[0-9]+_[0-9]+_[0-9a-f]{16}\\.tmp"));
  EXPECT_TRUE(fs::is_directory(root("/home/zelmar/tmp")));
  EXPECT_FALSE(fs::exists(a));

  // In this process only: a server copy would outlive the test.
  sockets::SetTemp("SET:SysTmpDir", std::string("/tmp"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(TEMPDIR(), "/tmp");
  EXPECT_THAT(TempFileName(), ::testing::StartsWith("/tmp/tempfile_"));
  sockets::SetTemp("SET:SysTmpDir", root("/own/tmp"));
  EXPECT_EQ(TEMPDIR(), root("/own/tmp"));
  EXPECT_TRUE(fs::is_directory(root("/own/tmp")));
}

TEST(Owners, ChownNeverFollowsLinks) {
  testsupport::TempRoot root;
  const std::string d = root("/www");
  WriteFile(d + "/page", "p");
  fs::create_directories(d + "/sub");
  WriteFile(root("/secret"), "s");
  fs::create_symlink(root("/secret"), d + "/planted");

  ChownFolder(d, "www-data", "www-data");
  EXPECT_EQ(Lstat(d).st_uid, 33u);
  EXPECT_EQ(Lstat(d + "/page").st_uid, 0u);

  ChownFolder(d + "*", "www-data", "www-data");
  EXPECT_EQ(Lstat(d + "/page").st_uid, 33u);
  EXPECT_EQ(Lstat(d + "/page").st_gid, 33u);
  EXPECT_EQ(Lstat(d + "/sub").st_uid, 0u);
  EXPECT_EQ(Lstat(d + "/planted").st_uid, 33u);
  EXPECT_EQ(Lstat(root("/secret")).st_uid, 0u);

  ChownFile(d + "/planted", "daemon", "daemon");
  EXPECT_EQ(Lstat(d + "/planted").st_uid, 1u);
  EXPECT_EQ(Lstat(root("/secret")).st_uid, 0u);
  ChownFile(d + "/page", "no-such-user", "www-data");
  EXPECT_EQ(Lstat(d + "/page").st_uid, 33u);

  ASSERT_EQ(Text(ChownRecursive(d, "daemon", "daemon")), "");
  EXPECT_EQ(Lstat(d + "/sub").st_uid, 1u);
  EXPECT_EQ(Lstat(root("/secret")).st_uid, 0u);
  EXPECT_EQ(Text(ChownRecursive(d, "no-such-user", "daemon")), "user: unknown user no-such-user");
  EXPECT_EQ(Text(ChownRecursive(d, "daemon", "no-such-group")),
            "group: unknown group no-such-group");
}

TEST(Owners, ChmodFolderLeavesLinkTargets) {
  testsupport::TempRoot root;
  const std::string d = root("/www");
  WriteFile(d + "/page", "p");
  fs::create_directories(d + "/sub");
  WriteFile(root("/secret"), "s");
  ::chmod(root("/secret").c_str(), 0600);
  fs::create_symlink(root("/secret"), d + "/planted");
  ChmodFolder(d + "*", 0750);
  EXPECT_EQ(Lstat(d).st_mode & 0777, 0750u);
  EXPECT_EQ(Lstat(d + "/page").st_mode & 0777, 0750u);
  EXPECT_EQ(Lstat(d + "/sub").st_mode & 0777, 0755u);
  EXPECT_EQ(Lstat(root("/secret")).st_mode & 0777, 0600u);
}

TEST(Owners, GroupLookups) {
  auto root_gid = getGroupIDByName("root");
  ASSERT_TRUE(root_gid);
  EXPECT_EQ(*root_gid, 0);
  auto www = getGroupIDByName("www-data");
  ASSERT_TRUE(www);
  EXPECT_EQ(*www, 33);
  auto none = getGroupIDByName("no-such-group");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "group no-such-group not found");
  auto gid = GidFromGroupName("www-data");
  ASSERT_TRUE(gid);
  EXPECT_EQ(*gid, 33u);
  EXPECT_FALSE(GidFromGroupName("no-such-group"));
}

}  // namespace
}  // namespace futils

namespace futils {
namespace {

TEST(WholeFiles, TruncateQuotesItsPath) {
  testsupport::TempRoot root;
  const std::string odd = root("/it's a $(touch pwned) file");
  WriteFile(odd, "content");
  ASSERT_EQ(Text(TruncateFile(odd)), "");
  EXPECT_TRUE(std::filesystem::exists(odd));
  EXPECT_EQ(ReadFile(odd), "");
  EXPECT_FALSE(std::filesystem::exists(root("/pwned")));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_THAT(Text(TruncateFile(root("/no/such/dir/f"))),
              HasSubstr("truncate -s 0 " + root("/no/such/dir/f") + " "));
}

}  // namespace
}  // namespace futils
