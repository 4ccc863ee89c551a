/*
 * Drives the snapshot and instant-copy routes against a temporary root and checks both the JSON
 * answer and what is left on disk: content, mode, owner and links. The fixture creates the
 * snapshot, upload and web directories, and its helpers turn a route or an upload name into parsed
 * JSON and a directory into a sorted list. Several refusal cases put a real file, link or pipe
 * where a careless look-up would land, so that the error comes from the check and not from an
 * absent file. The tests need root rights and a www-data account, since owners are compared.
 */
#include "daemon/HTTPServ/backuproutes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/routecaller_test.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kSnapshots = "/home/zelmar/nginx/backups/snapshots";
constexpr const char* kUploads = "/usr/share/zelmar-core/ressources/conf/upload";
constexpr const char* kWeb = "/usr/share/zelmar-core/ressources/logs/web";

// Looks at the entry itself, so a link left in place shows as a link and fails S_ISREG. EXPECT_EQ
// is used because the ASSERT macros need a function that returns void; after a failure the struct
// is all zeros.
struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The temporary root t is declared before routes_, so it is built before the route caller and
// destroyed after it.
class BackupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    for (const char* dir : {kSnapshots, kUploads, kWeb}) fs::create_directories(t(dir));
  }
  json GetJSON(const std::string& path) {
    const Context c = routes_.Get(path);
    EXPECT_EQ(c.ReplyHeader("Content-Type"), "application/json;charset=UTF-8") << path;
    return json::parse(c.reply);
  }
  // The route takes the upload name in base64, which lets names with blanks and brackets travel in
  // the path.
  json Import(const std::string& upload) {
    return GetJSON("/reverse-proxy/import/backup/" + futils::Base64Encode(upload));
  }
  std::vector<std::string> Snapshots() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(t(kSnapshots))) {
      names.push_back(e.path().filename().string());
    }
    // directory_iterator gives no fixed order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  testsupport::TempRoot t;
  RouteCaller routes_;
};

TEST(BackupNamesTest, UploadNamesAreCleanedAndRequestNamesStayInTheirDirectory) {
  struct Case {
    const char* upload;
    const char* stored;
  };
  // Dots shrink in pairs from the left, once per pass: "a.....b" goes from five dots to three to
  // two, and "x/../y" becomes "x....y", "x..y" and then "x.y".
  const Case cases[] = {
      {"my backup (1).tgz", "mybackup.1.tgz"},
      {"a$b;c?d~e.tgz", "a.b.c.d.e.tgz"},
      {"...", "."},
      {"....", "."},
      {"a.....b", "a..b"},  // two passes only
      {"x/../y", "x.y"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImportedBackupName(c.upload), c.stored) << c.upload;

  for (const char* bad : {"", ".", "..", "a/b", "../x"})
    EXPECT_FALSE(futils::IsPlainFileName(bad)) << bad;
  // The length is given because the literal would otherwise end at the NUL and test plain "a".
  EXPECT_FALSE(futils::IsPlainFileName(std::string("a\0b", 3)));
  for (const char* good : {"x.tgz", "...", " ", "a..b"})
    EXPECT_TRUE(futils::IsPlainFileName(good)) << good;
}

TEST_F(BackupRoutesTest, ImportStoresTheCleanedNameForRootAloneAndTakesTheUpload) {
  const std::string upload = t(kUploads) + "/my backup (1).tgz";
  testsupport::WriteFile(upload, "archive one");
  ::chmod(t(kSnapshots).c_str(), 0755);
  EXPECT_EQ(Import("my backup (1).tgz")["Status"], true);
  const std::string stored = t(kSnapshots) + "/mybackup.1.tgz";
  EXPECT_EQ(testsupport::ReadFile(stored), "archive one");
  const struct stat st = Lstat(stored);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  // The directory was set to 0755 before the import, so 0700 here shows that an existing one is
  // tightened too.
  EXPECT_EQ(Lstat(t(kSnapshots)).st_mode & 07777, 0700u);
  EXPECT_FALSE(fs::exists(upload));

  // The same name again: stored under the time, the first one kept.
  testsupport::WriteFile(upload, "archive two");
  EXPECT_EQ(Import("my backup (1).tgz")["Status"], true);
  const auto names = Snapshots();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(testsupport::ReadFile(stored), "archive one");
  // The timed name depends on the clock, so it is found as the one that is not the cleaned name.
  const std::string& timed = names[0] == "mybackup.1.tgz" ? names[1] : names[0];
  EXPECT_THAT(timed, ::testing::MatchesRegex("[0-9]+\\.tgz"));
  EXPECT_EQ(testsupport::ReadFile(t(kSnapshots) + "/" + timed), "archive two");

  // Dots that clean down to "." name the directory: stored under the time,
  // and never over the import of the same second.
  testsupport::WriteFile(t(kUploads) + "/...", "archive three");
  // "..." cleans to ".", which is no plain name, so the first attempt is passed over. If the clock
  // still shows the second of the import before, the next number is taken.
  EXPECT_EQ(Import("...")["Status"], true);
  EXPECT_FALSE(fs::exists(t(kUploads) + "/..."));
  EXPECT_EQ(Snapshots().size(), 3u);
  EXPECT_EQ(testsupport::ReadFile(t(kSnapshots) + "/" + timed), "archive two");
}

// Uploads whose names clean to the same snapshot name, imported all at
// once: each takes a name of its own and none is lost.
TEST_F(BackupRoutesTest, ConcurrentCollidingImportsAllStay) {
  // One import gets "ab.tgz" and the other 23 have to find a timed name each, though they may
  // start from the same second.
  constexpr int kImports = 24;
  std::set<std::string> contents;
  for (int i = 0; i < kImports; ++i) {
    // " ab.tgz", "  ab.tgz"...: every one cleans to "ab.tgz".
    const std::string content = std::to_string(i) + std::string(1 << 20, 'a' + i % 26);
    testsupport::WriteFile(t(kUploads) + "/" + std::string(i, ' ') + "ab.tgz", content);
    // The number in front keeps the contents apart, so the set counts distinct archives and a lost
    // or overwritten one shows.
    contents.insert(content);
  }
  std::vector<std::thread> imports;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < kImports; ++i) {
    imports.emplace_back([&, i] {
      RouteCaller caller;
      const Context c = caller.Get("/reverse-proxy/import/backup/" +
                                   futils::Base64Encode(std::string(i, ' ') + "ab.tgz"));
      if (json::parse(c.reply)["Status"] == true) ++succeeded;
    });
  }
  for (auto& th : imports) th.join();
  EXPECT_EQ(succeeded.load(), kImports);
  std::set<std::string> stored;
  for (const std::string& name : Snapshots()) {
    EXPECT_FALSE(name.starts_with(".")) << "temporary file left: " << name;
    stored.insert(testsupport::ReadFile(t(kSnapshots) + "/" + name));
  }
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kImports));
  // Equal sets show more than equal sizes: each archive came through whole, not mixed with
  // another's bytes.
  EXPECT_EQ(stored, contents);
}

// An upload name as long as a name may be: its temporary name on the way
// must not be longer.
TEST_F(BackupRoutesTest, ImportOfTheLongestNameSucceeds) {
  // These are 254 bytes, and Linux allows 255 in one name, so a temporary name made by adding two
  // or more characters would be refused.
  const std::string name = std::string(250, 'n') + ".tgz";
  testsupport::WriteFile(t(kUploads) + "/" + name, "long");
  const json reply = Import(name);
  EXPECT_EQ(reply["Status"], true) << reply.dump();
  EXPECT_EQ(testsupport::ReadFile(t(kSnapshots) + "/" + name), "long");
  // The download writes the same long name into the web directory, so its temporary name is put to
  // the test as well.
  EXPECT_EQ(GetJSON("/reverse-proxy/download/backup/" + name)["Error"], "");
  EXPECT_EQ(testsupport::ReadFile(t(kWeb) + "/" + name), "long");
}

// The console writes the upload directory: a link or anything but a regular
// file there is no upload, and nothing reaches the snapshots.
TEST_F(BackupRoutesTest, UploadThatIsNoRegularFileIsAMissingUpload) {
  testsupport::WriteFile(t("/etc/secret"), "root only");
  fs::create_symlink(t("/etc/secret"), t(kUploads) + "/link.tgz");
  fs::create_directories(t(kUploads) + "/dir.tgz");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so an import
  // that opened it plainly would hang.
  ASSERT_EQ(::mkfifo((t(kUploads) + "/fifo.tgz").c_str(), 0644), 0);
  testsupport::WriteFile(t("/usr/share/zelmar-core/ressources/conf/outside.tgz"), "outside");
  struct Case {
    const char* name;
    std::string path_value;  // base64 of the upload name
  };
  // "%21%21" is "!!" in the path, which is no base64 and ends as an empty name.
  const Case cases[] = {
      {"link", futils::Base64Encode("link.tgz")},
      {"directory", futils::Base64Encode("dir.tgz")},
      {"pipe", futils::Base64Encode("fifo.tgz")},
      {"missing", futils::Base64Encode("none.tgz")},
      {"parent", futils::Base64Encode("../outside.tgz")},
      {"dot-dot", futils::Base64Encode("..")},
      {"not base64", "%21%21"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json reply = GetJSON("/reverse-proxy/import/backup/" + c.path_value);
    EXPECT_EQ(reply["Status"], false);
    EXPECT_THAT(reply["Error"].get<std::string>(), EndsWith("] no such file"));
    // The handler puts the slash after the directory before it adds the name, so this holds for
    // the empty name too.
    EXPECT_THAT(reply["Error"].get<std::string>(), HasSubstr(" [" + t(kUploads) + "/"));
  }
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_TRUE(fs::is_symlink(t(kUploads) + "/link.tgz"));
  EXPECT_TRUE(fs::exists(t("/usr/share/zelmar-core/ressources/conf/outside.tgz")));
}

TEST_F(BackupRoutesTest, DownloadCopyIsForWwwDataAloneAndNeverFollowsALink) {
  const passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  testsupport::WriteFile(t(kSnapshots) + "/100.tgz", "keys inside");
  testsupport::WriteFile(t("/etc/victim"), "victim");
  // The link stands where the copy will go: writing through it would change the victim, while a
  // rename over it replaces the link itself.
  fs::create_symlink(t("/etc/victim"), t(kWeb) + "/100.tgz");

  const json reply = GetJSON("/reverse-proxy/download/backup/100.tgz");
  EXPECT_EQ(reply, json({{"Status", true}, {"data", t(kWeb) + "/100.tgz"}, {"Error", ""}}));
  const struct stat st = Lstat(t(kWeb) + "/100.tgz");
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, www->pw_uid);
  EXPECT_EQ(st.st_gid, www->pw_gid);
  EXPECT_EQ(testsupport::ReadFile(t(kWeb) + "/100.tgz"), "keys inside");
  EXPECT_EQ(testsupport::ReadFile(t("/etc/victim")), "victim");

  // A missing snapshot, a linked one and a name outside the directory.
  fs::create_symlink(t("/etc/victim"), t(kSnapshots) + "/linked.tgz");
  testsupport::WriteFile(t("/home/zelmar/nginx/backups/outside.tgz"), "outside");
  // %2F carries a slash within one path segment, so the handler gets "../outside.tgz" as the name.
  for (const std::string name : {"none.tgz", "linked.tgz", "..%2Foutside.tgz"}) {
    SCOPED_TRACE(name);
    const json missing = GetJSON("/reverse-proxy/download/backup/" + name);
    EXPECT_EQ(missing["Status"], true);
    EXPECT_EQ(missing["data"], "");
    EXPECT_THAT(missing["Error"].get<std::string>(), EndsWith(" no such file"));
  }
  EXPECT_FALSE(fs::exists(t(kWeb) + "/linked.tgz"));
  // This is where a copy of "../outside.tgz" would land, one level above the web directory.
  EXPECT_FALSE(fs::exists(t("/usr/share/zelmar-core/ressources/logs/outside.tgz")));
}

TEST_F(BackupRoutesTest, ListDeleteAndRemoveAll) {
  EXPECT_EQ(GetJSON("/reverse-proxy/backups/list"),
            json({{"Status", true}, {"Error", false}, {"list", nullptr}}));
  testsupport::WriteFile(t(kSnapshots) + "/old.tgz", "12345");
  testsupport::WriteFile(t(kSnapshots) + "/new.tgz", "1");
  // Set an hour back, since two files written in quick succession may bear the same time and leave
  // the order checked below to chance.
  fs::last_write_time(t(kSnapshots) + "/old.tgz", fs::file_time_type::clock::now() - 1h);
  const json list = GetJSON("/reverse-proxy/backups/list")["list"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["filename"], "new.tgz");
  EXPECT_EQ(list[1]["filename"], "old.tgz");
  EXPECT_EQ(list[1]["fileSize"], 5);

  // Deleting keeps to the snapshot directory and always answers true.
  testsupport::WriteFile(t("/home/zelmar/nginx/backups/keep"), "");
  for (const std::string name : {"new.tgz", "none.tgz", "..%2Fkeep"}) {
    EXPECT_EQ(GetJSON("/reverse-proxy/delete/backup/" + name)["Status"], true) << name;
  }
  EXPECT_EQ(Snapshots(), std::vector<std::string>{"old.tgz"});
  EXPECT_TRUE(fs::exists(t("/home/zelmar/nginx/backups/keep")));

  ::chmod(t(kSnapshots).c_str(), 0755);
  EXPECT_EQ(GetJSON("/reverse-proxy/remove-all_backups")["Status"], true);
  EXPECT_TRUE(Snapshots().empty());
  EXPECT_EQ(Lstat(t(kSnapshots)).st_mode & 07777, 0700u);
}

// A name that is no snapshot, or no plain name, is refused before any
// restore starts.
TEST_F(BackupRoutesTest, RestoresOfNamesThatAreNoSnapshotAnswerFalse) {
  testsupport::WriteFile(t("/home/zelmar/nginx/backups/outside.tgz"), "not read");
  // A directory with a plain name passes the name check, so the file type check has to refuse it.
  fs::create_directories(t(kSnapshots) + "/dir.tgz");
  struct Case {
    std::string route;
    std::string error;
  };
  const std::string missing = t(kSnapshots) + "/none.tgz no such file";
  const Case cases[] = {
      {"/reverse-proxy/restore/backup/none.tgz", missing},
      {"/reverse-proxy/restore/backup/dir.tgz", t(kSnapshots) + "/dir.tgz no such file"},
      {"/reverse-proxy/restore/backup/..%2Foutside.tgz", "../outside.tgz: not a backup file name"},
      {"/reverse-proxy/restore/database/none.tgz", missing},
      {"/reverse-proxy/restore/database/..%2Foutside.tgz",
       "../outside.tgz: not a backup file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    const json reply = GetJSON(c.route);
    EXPECT_EQ(reply["Status"], false);
    EXPECT_EQ(reply["Error"], c.error);
  }
  // Draining the pool first gives a restore queued by mistake the time to leave its progress file;
  // without the wait the next check could pass too early.
  ASSERT_TRUE(WaitBackgroundIdle(testsupport::kWaitLimit));
  EXPECT_FALSE(fs::exists(t(std::string(kWeb) + "/nginx.backup.restore.progress")));
}

// A sqlite3 shell that holds the site database open while the console asks.
TEST_F(BackupRoutesTest, InstantCopyStateListsWhoHoldsTheDatabase) {
  const json none = GetJSON("/instantbackup/status");
  EXPECT_EQ(none, json({{"Status", true}, {"BackupTime", 0}, {"OpenFiles", nullptr}}));
  // Without an instant copy the rebuild has nothing to do.
  EXPECT_EQ(GetJSON("/instantbackup/restore")["Status"], true);

  fs::create_directories(t("/home/zelmar/SQLITE"));
  fs::create_directories(t("/home/zelmar/nginx/InstantBackup"));
  testsupport::WriteFile(t("/home/zelmar/nginx/InstantBackup/nginx.sqlite"), "-- dump");
  const std::string db = t("/home/zelmar/SQLITE/nginx.db");
  // exec puts sqlite3 in the place of the shell that popen starts, so the pipe and pclose deal
  // with sqlite3 itself.
  FILE* shell = ::popen(("exec sqlite3 " + db + " >/dev/null").c_str(), "w");
  ASSERT_NE(shell, nullptr);
  std::fputs("CREATE TABLE t (a);\n", shell);
  // Without the flush the statement could stay in this process's buffer and the database unopened.
  // The pipe is left open, which keeps sqlite3 waiting for input with the database in use.
  std::fflush(shell);
  json status;
  // sqlite3 is a process of its own and opens the database in its own time, hence the polling.
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    status = GetJSON("/instantbackup/status");
    return status["OpenFiles"].is_array();
  })) << status.dump();
  ::pclose(shell);
  // status is the last reply polled, taken while sqlite3 was still running, so closing the pipe
  // beforehand does not affect it.
  EXPECT_GT(status["BackupTime"].get<std::int64_t>(), 0);
  ASSERT_EQ(status["OpenFiles"].size(), 1u) << status.dump();
  const json& open = status["OpenFiles"][0];
  EXPECT_EQ(open["command"], "sqlite3");
  EXPECT_EQ(open["user"], "root");
  EXPECT_EQ(open["target"], db);
  EXPECT_GT(open["pid"].get<int>(), 0);
}

}  // namespace
}  // namespace HTTPServ
