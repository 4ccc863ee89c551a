/*
 * Runs the map builders against a temporary root with a small SQLite table and compares the nginx
 * text they produce. Rows go in through Rules, StreamAccess reads them back, and the returned side
 * files reach maps.d only when Written, WriteSide or WriteSideFiles puts them there; ByPassCache
 * is the exception and writes its own file. The fixture's site has ID 7, which is part of the file
 * and variable names. Rules only adds rows, so a test that loops over cases empties the table
 * first.
 */
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/sections.h"
#include "support/support.h"

namespace ConfiguratorMaps {
namespace {

using NginxStructs::ExcludeCacheRules;
using NginxStructs::NginxSingleMainConf;
using testsupport::ReadFile;

struct Rule {
  std::string item;
  // As stored in the table: 1 allows and other numbers deny, so a 2 in the tests is a denial.
  int allow;
};

class MapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Opening the database fails without its directory, so this comes before the first Exec.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/etc/nginx/maps.d"));
    Exec(
        "CREATE TABLE ngx_stream_access_module (ID INTEGER PRIMARY KEY AUTOINCREMENT, zorder "
        "INTEGER, serviceid INTEGER, allow INTEGER, item text)");
    site_.ID = 7;
    site_.BasePath = root_("/etc/nginx");
  }
  // Pooled connections may outlast the test's directory; closing them makes the next test open the
  // database under its own root.
  void TearDown() override { dbpool::CloseAll(); }

  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Rows of site 7, stored in reverse so that only zorder gives their order.
  void Rules(const std::vector<Rule>& rules) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // The index doubles as zorder: four rules are inserted with zorder 3, 2, 1, 0. It is signed so
    // that an empty list starts at -1 and inserts nothing.
    for (int i = static_cast<int>(rules.size()) - 1; i >= 0; --i) {
      ASSERT_TRUE((*db)->Exec(
          "INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES (?,7,?,?)", i,
          rules[i].allow, rules[i].item));
    }
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
                    "(0,8,0,'9.9.9.9')"));
  }
  std::string Map(const std::string& name) { return root_("/etc/nginx/maps.d/" + name); }
  // The text of a read, its files written as the site writer writes them.
  std::string Written(nginxsites::SectionTexts texts) const {
    return testsupport::Written(site_.BasePath, std::move(texts));
  }
  void WriteSide(nginxsites::NamedText map) const {
    nginxsites::WriteSideFiles(site_.BasePath, {std::move(map)});
  }

  testsupport::TempRoot root_;
  NginxSingleMainConf site_;
};

// StreamAccess supplies the four inner lines; the access_by_lua_block frame is added when the
// check is rendered.
constexpr const char* kAccessBlock =
    "\taccess_by_lua_block {\n"
    "\t\tif ngx.var.deny_ip7_base == \"1\" then\n"
    "\t\tngx.var.block_ip_flag = \"1\"\n"
    "\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)\n"
    "\t\tend\n"
    "\t}";

// The file ends after the geo table: $block_ip_flag is set by the access
// block, per request, never by a map that every site would define again.
TEST_F(MapsTest, StreamAccessWritesTheGeoTableAlone) {
  Rules({{"10.0.0.0/8", 0}, {"10.1.2.3", 1}, {"*", 2}, {"2001:db8::/32", 1}});
  EXPECT_EQ(Written(StreamAccess(site_)), kAccessBlock);
  EXPECT_EQ(ReadFile(Map("http_access.7.map")),
            "geo $realip_remote_addr $deny_ip7_base {\n"
            "\t10.1.2.3 0;\n"
            "\t2001:db8::/32 0;\n"
            "\t10.0.0.0/8 1;\n"
            "\t0.0.0.0/0 1;\n"
            "default 0;\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Map("http_access.7.map").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(MapsTest, StreamAccessLeavesOutBadValues) {
  Rules({{"10.0.0.1;}", 0}, {"not-an-ip", 0}, {"192.0.2.0/33", 0}, {"192.0.2.9", 0}});
  EXPECT_EQ(Written(StreamAccess(site_)), kAccessBlock);
  const std::string text = ReadFile(Map("http_access.7.map"));
  EXPECT_NE(text.find("#\taddress 10.0.0.1;} left out: not an address or a network\n"),
            std::string::npos);
  EXPECT_NE(text.find("#\taddress not-an-ip left out"), std::string::npos);
  EXPECT_NE(text.find("#\taddress 192.0.2.0/33 left out"), std::string::npos);
  EXPECT_NE(text.find("\t192.0.2.9 1;\ndefault 0;"), std::string::npos);
  // Only the comment lines hold the refused values.
  for (const char* bad : {"10.0.0.1;} 1", "not-an-ip 1"}) {
    // A geo line has the address followed by 1, a comment has it followed by "left out", so this
    // text is found only if a refused value became a rule.
    EXPECT_EQ(text.find(bad), std::string::npos) << bad;
  }
}

// A stream server takes no Lua: the stream forwarder gets allow and deny
// lines that answer what the geo table answers for the http sites.
TEST_F(MapsTest, StreamSiteGetsAllowAndDenyMostSpecificFirst) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::int64_t deny_access;
    std::string want;
  };
  // Sorting is by prefix length, largest first, where a plain address counts as 32 or 128. The
  // first case thus goes 32, 24, 16, 8, whatever the zorder. At equal length the denial comes
  // first, since nginx stops at the first match.
  const std::vector<Case> cases = {
      {"addresses and networks inside wider denials",
       {{"10.0.0.0/8", 0}, {"10.1.2.3", 1}, {"10.1.0.0/16", 0}, {"10.1.0.0/24", 1}},
       0,
       "\tallow 10.1.2.3;\n\tallow 10.1.0.0/24;\n\tdeny 10.1.0.0/16;\n\tdeny 10.0.0.0/8;"},
      {"one network allowed and denied: the denial",
       {{"192.0.2.0/24", 1}, {"192.0.2.0/24", 0}},
       0,
       "\tdeny 192.0.2.0/24;\n\tallow 192.0.2.0/24;"},
      {"every IPv4 client but one",
       {{"*", 0}, {"10.0.0.1", 1}},
       0,
       "\tallow 10.0.0.1;\n\tdeny 0.0.0.0/0;"},
      {"IPv6",
       {{"2001:db8::/32", 0}, {"2001:db8::5", 1}},
       0,
       "\tallow 2001:db8::5;\n\tdeny 2001:db8::/32;"},
      {"refused values left out",
       {{"10.0.0.1; allow all", 1}, {"10.0.0.0/8", 0}},
       0,
       "\tdeny 10.0.0.0/8;"},
      // Allow lines would let clients past the site's "deny all;".
      {"every client refused",
       {{"10.0.0.0/8", 0}, {"10.1.2.3", 1}},
       1,
       "#\tAccess rules: every client is refused (DenyAccess)"},
      {"allowed only", {{"10.0.0.0/8", 1}}, 0, ""},
  };
  // Selects the stream branch of StreamAccess, which returns its rules as text and no Lua check.
  site_.Type = 5;
  for (const auto& c : cases) {
    Exec("DELETE FROM ngx_stream_access_module");
    Rules(c.rules);
    site_.DenyAccess = c.deny_access;
    // Compares the text alone, without writing the map that the result may also carry. The
    // allowed-only case is empty because StreamAccess returns before the stream branch when
    // nothing is denied.
    EXPECT_EQ(StreamAccess(site_).text, c.want) << c.name;
  }
}

// Comment lines for refused values do not count as denials: bogus leaves a comment and no rule, so
// the third case ends in a removal like the other two.
TEST_F(MapsTest, StreamAccessWithoutDeniedRowsWritesNothing) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
  };
  const std::vector<Case> cases = {
      {"no rows", {}},
      {"allowed only", {{"10.0.0.0/8", 1}, {"*", 1}}},
      {"denied rows all refused", {{"bogus", 0}, {"10.0.0.1", 1}}},
  };
  for (const auto& c : cases) {
    Exec("DELETE FROM ngx_stream_access_module");
    Rules(c.rules);
    // An earlier file has to exist, or its absence afterwards would prove nothing.
    testsupport::WriteFile(Map("http_access.7.map"), "old");
    EXPECT_EQ(Written(StreamAccess(site_)), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(Map("http_access.7.map"))) << c.name;
  }
}

// A missing table gives the empty text, a database that cannot be opened a comment. Neither
// failure returns a side file, not even a removal, so the earlier map stays in force.
TEST_F(MapsTest, StreamAccessKeepsOldMapWhenTheDatabaseFails) {
  testsupport::WriteFile(Map("http_access.7.map"), "old");
  Exec("DROP TABLE ngx_stream_access_module");
  EXPECT_EQ(Written(StreamAccess(site_)), "");
  EXPECT_EQ(ReadFile(Map("http_access.7.map")), "old");

  // Without closing first, the next read could reuse the open connection and never reach the
  // failing open.
  dbpool::CloseAll();
  std::filesystem::remove_all(root_("/home/zelmar/SQLITE"));
  const std::string out = Written(StreamAccess(site_));
  EXPECT_TRUE(out.starts_with("#\t")) << out;
  EXPECT_EQ(ReadFile(Map("http_access.7.map")), "old");
}

// The maps of a site change only when the site writer writes what the read
// returned: a read for a site whose maps go, or change, leaves the old ones.
TEST_F(MapsTest, ReadingTheMapsLeavesTheOldOnesUntilTheWrite) {
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::int64_t showcase;
    bool maps;  // whether the write leaves the two maps (new) or removes them
  };
  const std::vector<Case> cases = {
      {"maps rewritten", {{"10.0.0.0/8", 0}}, 1, true},
      {"maps removed", {{"10.0.0.0/8", 1}}, 0, false},
  };
  // No showcase directory exists for this host, yet its map is still written, with the default
  // line alone.
  site_.Hosts = "shop.example";
  for (const auto& c : cases) {
    Exec("DELETE FROM ngx_stream_access_module");
    Rules(c.rules);
    site_.VitrificationEnabled = c.showcase;
    const std::vector<std::string> maps = {Map("http_access.7.map"), Map("Vitrification.7.map")};
    for (const auto& m : maps) testsupport::WriteFile(m, "old");

    nginxsites::SectionTexts access = StreamAccess(site_);
    access.side_files.push_back(LocalDomains(site_));
    for (const auto& m : maps) EXPECT_EQ(ReadFile(m), "old") << c.name << " " << m;

    nginxsites::WriteSideFiles(site_.BasePath, access.side_files);
    for (const auto& m : maps) {
      EXPECT_EQ(std::filesystem::exists(m), c.maps) << c.name << " " << m;
      if (c.maps) {
        EXPECT_NE(ReadFile(m), "old") << c.name << " " << m;
      }
    }
  }
}

TEST_F(MapsTest, CookieBackendOnlyForCookieBalancing) {
  site_.LBMethod = 3;
  nginxsites::WriteSideFiles(site_.BasePath, {CookieBackend(site_)});
  EXPECT_EQ(ReadFile(Map("CookieBackend.7.map")),
            "map $http_cookie $cookie_exists7 {\n"
            "\t\"~lbsessionid=([^;]+)\" \"1\";\n"
            "\tdefault \"0\";\n"
            "}\n\n");
  // The file from the first half is still there, so this shows a removal and not just a missing
  // write.
  site_.LBMethod = 2;
  nginxsites::WriteSideFiles(site_.BasePath, {CookieBackend(site_)});
  EXPECT_FALSE(std::filesystem::exists(Map("CookieBackend.7.map")));
}

TEST_F(MapsTest, LocalDomainsMapsHostsWithShowcaseCopies) {
  const std::string dir = root_("/home/nginx/vitrification/7");
  std::filesystem::create_directories(dir + "/shop.example/html");
  std::filesystem::create_directories(dir + "/nohtml.example");
  site_.VitrificationEnabled = 1;
  // Three states of a host: with an html directory, with a directory lacking html, and with none.
  // Only the first gets a line; the others fall to the empty default, for which $known_host7 is 0.
  site_.Hosts = "shop.example||nohtml.example||other.example";
  WriteSide(LocalDomains(site_));
  EXPECT_EQ(ReadFile(Map("Vitrification.7.map")),
            "map $host $docroot7 {\n"
            "\thostnames;\n"
            "\tshop.example " +
                dir +
                "/shop.example/html;\n"
                "\tdefault               \"\";\n"
                "}\n"
                "\n"
                "map $docroot7 $known_host7 {\n"
                "\t\"\"        0;\n"
                "\tdefault   1;\n"
                "}\n");

  // With no copies left both maps are still written, so $docroot7 and $known_host7 stay defined
  // for configuration that uses them.
  std::filesystem::remove_all(dir);
  WriteSide(LocalDomains(site_));
  const std::string text = ReadFile(Map("Vitrification.7.map"));
  EXPECT_TRUE(text.starts_with("map $host $docroot7 {\n\thostnames;\n\tdefault ")) << text;
  EXPECT_NE(text.find("map $docroot7 $known_host7 {"), std::string::npos);

  site_.VitrificationEnabled = 0;
  WriteSide(LocalDomains(site_));
  EXPECT_FALSE(std::filesystem::exists(Map("Vitrification.7.map")));
}

TEST_F(MapsTest, ByPassCacheWritesFixedAndSiteRules) {
  const std::string head =
      "map $request_uri $bypass_cache7 {\n"
      "\tdefault 0;\n"
      "\t\"~\\.pagespeed\\.([a-z]\\.)?[a-z]{2}\\.[^.]{10}\\.[^.]+\" \"1\";\n"
      "\t\"~/wp-admin/|/xmlrpc.php|wp-.*?.php|/feed/|index.php|sitemap(_index)?\\.xml\" \"1\";\n";
  ByPassCache(site_);
  EXPECT_EQ(ReadFile(Map("ByPassCache.7.map")), head + "}\n\n");

  auto rule = [](std::string p, int regex) {
    ExcludeCacheRules r;
    r.Pattern = std::move(p);
    r.Regex = regex;
    r.Enabled = 1;
    return r;
  };
  // Regex 1 puts a tilde in front, 0 keeps the pattern literal. Backslashes double inside the
  // quotes, so ~\.php$ is written ~\\.php$. The literal default is also a map keyword; it becomes
  // \default, then \\default once quoted, and so stands as a plain key.
  site_.ExcludeCaches =
      std::vector<ExcludeCacheRules>{rule("^/api/", 1),  rule("/login", 0),  rule("\\.php$", 1),
                                     rule("/a b\"c", 0), rule("default", 0), rule("/x\ny", 0)};
  ByPassCache(site_);
  EXPECT_EQ(ReadFile(Map("ByPassCache.7.map")),
            head +
                "\t\"~^/api/\" \"1\";\n"
                "\t\"/login\" \"1\";\n"
                "\t\"~\\\\.php$\" \"1\";\n"
                "\t\"/a b\\\"c\" \"1\";\n"
                "\t\"\\\\default\" \"1\";\n"
                "#\tpattern /x y left out: value holds a line break\n"
                "}\n\n");
}

}  // namespace
}  // namespace ConfiguratorMaps
