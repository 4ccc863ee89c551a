/*
 * Checks the rule index end to end: the tests write small rule files under a temporary root, call
 * ParseRules and read the table back, along with the summary line caught from the system log. They
 * cover which rules are indexed, the owner of the database files, rebuilding after a file is gone,
 * and a missing rule set. A last test calls directoryScan on its own.
 */
#include "waf/modsecurity/ModSecParseRules/ModSecParseRules.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "support/support.h"

namespace ModSecParseRules {
namespace {

namespace fs = std::filesystem;

class RuleIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    crs_ = root_("/etc/nginx/owasp-modsecurity-crs");
    fs::create_directories(crs_);
    fs::create_directories(root_("/home/zelmar/SQLITE"));
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // ParseRules reads it.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(crs_ + "/" + name) << text;
  }
  // ID -> "rulename|content|filename"
  std::map<std::int64_t, std::string> Rows() {
    std::map<std::int64_t, std::string> out;
    auto db = SqliteConns::ModsecurityRulesRW();
    EXPECT_TRUE(db);
    // EXPECT does not stop the function, so the handle is tested again before it is dereferenced.
    if (!db) return out;
    auto st = dbpool::Query(**db, "SELECT ID, rulename, content, filename FROM rules");
    EXPECT_TRUE(st) << st.error().text();
    if (!st) return out;
    (void)dbpool::ForEachRow(*st, "rules:", [&](dbpool::Statement& row) -> futils::Result<> {
      out[row.Int64(0)] = row.Text(1) + "|" + row.Text(2) + "|" + row.Text(3);
      return {};
    });
    return out;
  }
  // The summary line the run sends to the system log.
  std::vector<std::string> Summaries(testsupport::SyslogCatcher& syslog) {
    std::vector<std::string> out;
    for (const std::string& line : syslog.Lines()) {
      // The bracket after the tag opens the process id, so a longer tag with the same beginning is
      // not taken.
      if (line.find(" modsecurity-update[") == std::string::npos) continue;
      const auto at = line.find("]: ");
      // Skips the three characters of "]: ". The line feed at the end stays, and the tests compare
      // it.
      out.push_back(line.substr(at + 3));
    }
    return out;
  }
  testsupport::TempRoot root_;
  std::string crs_;
};

TEST_F(RuleIndexTest, IndexesOnlyRulesWithIdAndMessageFirstFileWins) {
  // Each line after the first four real rules lacks one condition: 942400 has no message, the next
  // has id 0, the chained one has no id, and SecAction and SecMarker are not SecRule lines.
  Write("REQUEST-942-APPLICATION-ATTACK-SQLI.conf",
        "# SecRule ARGS \"@rx x\" \"id:1,msg:'comment'\"\n"
        "SecRule ARGS \"@rx a\" \"id:942100,phase:2,msg:'SQL Injection Attack',block\"\n"
        "SecRule ARGS \"@rx b\" \\\n    \"id:942200,\\\n    msg:'Continued rule'\"\n"
        "SecRule ARGS \"@rx c\" \"id:942300,msg:'x'\"\n"
        "SecRule ARGS \"@rx g\" \"id:942310,msg:'\xC3\xA9'\"\n"
        "SecRule ARGS \"@rx d\" \"id:942400,block\"\n"
        "SecRule ARGS \"@rx e\" \"id:0,msg:'zero'\"\n"
        "SecRule ARGS \"@rx f\" \"chain,msg:'chained'\"\n"
        "SecAction \"id:900000,msg:'action'\"\n"
        "SecMarker \"END\"\n");
  Write("REQUEST-999-LATER.conf", "SecRule ARGS \"@rx z\" \"id:942100,msg:'Duplicate'\"\n");
  Write("ZELMAR-RULES.conf", "SecRule ARGS \"@rx y\" \"id:5000,msg:'Admin rule'\"\n");
  Write("notes.txt", "SecRule ARGS \"@rx y\" \"id:5001,msg:'Not a conf'\"\n");
  // A directory with a matching name: directoryScan has to drop it, or the file count below would
  // be 3.
  fs::create_directories(crs_ + "/dir.conf");

  // The catcher must listen before the run, since the summary is sent during it.
  testsupport::SyslogCatcher syslog(root_.path());
  ParseRules();
  const auto rows = Rows();
  // In 942200 five spaces follow the operator, one from before the backslash and four of
  // indentation. 942300 and 942310 keep their rows with an empty name, because "x" and the
  // two-byte letter are one character each.
  const std::map<std::int64_t, std::string> want = {
      {942100,
       "SQL Injection Attack|SecRule ARGS \"@rx a\" \"id:942100,phase:2,msg:'SQL Injection "
       "Attack',block\"|REQUEST-942-APPLICATION-ATTACK-SQLI.conf"},
      {942200,
       "Continued rule|SecRule ARGS \"@rx b\"     \"id:942200,    msg:'Continued "
       "rule'\"|REQUEST-942-APPLICATION-ATTACK-SQLI.conf"},
      {942300,
       "|SecRule ARGS \"@rx c\" \"id:942300,msg:'x'\"|REQUEST-942-APPLICATION-ATTACK-SQLI.conf"},
      {942310,
       "|SecRule ARGS \"@rx g\" \"id:942310,msg:'\xC3\xA9'\"|"
       "REQUEST-942-APPLICATION-ATTACK-SQLI.conf"},
  };
  EXPECT_EQ(rows, want);
  // The web console opens the index as www-data.
  const passwd* www = ::getpwnam("www-data");
  ASSERT_NE(www, nullptr);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = root_("/home/zelmar/SQLITE/modsecurity_rules.db") + suffix;
    struct stat st {};
    if (std::string(suffix).empty()) {
      ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    } else if (::lstat(file.c_str(), &st) != 0) {
      // The -wal and -shm files may be absent; if they exist, they must have the same owner as the
      // database.
      continue;
    }
    EXPECT_EQ(st.st_uid, www->pw_uid) << file;
    EXPECT_EQ(st.st_gid, www->pw_gid) << file;
  }
  // The duplicate is counted though not stored.
  const auto lines = Summaries(syslog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[INFO]: ")) << lines[0];
  // Four stored rules plus the repeated 942100 make 5; the two files are the REQUEST ones.
  EXPECT_TRUE(lines[0].ends_with(" Found 5 rules in 2 pattern files\n")) << lines[0];
}

TEST_F(RuleIndexTest, EmptyRuleSetGivesAnEmptyIndex) {
  testsupport::SyslogCatcher syslog(root_.path());
  ParseRules();
  // The query in Rows() must succeed, so this also shows that the tables are created when there is
  // nothing to store.
  EXPECT_TRUE(Rows().empty());
  const auto lines = Summaries(syslog);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" Found 0 rules in 0 pattern files\n")) << lines[0];
}

TEST_F(RuleIndexTest, RebuildStartsFromAnEmptyIndex) {
  Write("A.conf", "SecRule ARGS \"@rx a\" \"id:1001,msg:'Old rule'\"\n");
  ParseRules();
  // Makes sure the first run stored the rule; otherwise the empty result at the end would prove
  // nothing.
  ASSERT_EQ(Rows().size(), 1u);
  fs::remove(crs_ + "/A.conf");
  ParseRules();
  EXPECT_TRUE(Rows().empty());
}

TEST_F(RuleIndexTest, MissingRuleSetLeavesTheOldIndex) {
  Write("A.conf", "SecRule ARGS \"@rx a\" \"id:1001,msg:'Old rule'\"\n");
  ParseRules();
  fs::remove_all(crs_);
  ParseRules();
  // The row comes from the first run, as the second returns before it deletes the database.
  EXPECT_EQ(Rows().size(), 1u);
}

TEST(RuleIndexScan, ListsNonDirectoriesInNameOrder) {
  testsupport::TempRoot root;
  const std::string dir = root("/scan");
  fs::create_directories(dir + "/sub");
  // Created out of order on purpose. "c" is listed as well, because the ".conf" filter is in
  // ParseRules and not in the scan.
  for (const char* n : {"b.conf", "a.conf", "c"}) std::ofstream(dir + "/" + n) << "x";
  EXPECT_EQ(directoryScan(dir), (std::vector<std::string>{"a.conf", "b.conf", "c"}));
  // A regular file as the path gives an empty list, the same as a missing one.
  EXPECT_TRUE(directoryScan(dir + "/c").empty());
  EXPECT_TRUE(directoryScan(dir + "/missing").empty());
}

}  // namespace
}  // namespace ModSecParseRules
