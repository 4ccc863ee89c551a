/*
 * Builds status servers for made-up sites in a temporary root and compares the include line and
 * the written file. Site fills in the configuration, Written calls Build and stores its side files
 * the way a site writer does, and File gives the path to read back. The tests cover the full text,
 * the access rules taken from nginx.db, and sites without host names.
 */
#include "features/DebugServer/DebugServer.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>

#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace DebugServer {
namespace {

using NginxStructs::NginxSingleMainConf;

// Replaces the caller tag, whose digits shift as DebugServer.cpp is edited, with <tag>, so that
// the expected text can stay fixed.
std::string Tagless(std::string text) {
  RE2::GlobalReplace(&text, R"([A-Za-z0-9_.]+\[DebugServer\.Build:\d+\])", "<tag>");
  return text;
}

class DebugServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite does not create missing folders, so this one has to exist before FixTables runs.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    nginxsites::FixTables();
  }
  void TearDown() override { dbpool::CloseAll(); }

  NginxSingleMainConf Site(std::int64_t id, std::int64_t type, const std::string& names) const {
    NginxSingleMainConf s;
    s.ID = id;
    s.Type = type;
    s.Servicename = "shop";
    // BasePath lies inside the temporary root, so the include line and the file path both carry
    // that root, and File builds the same path for comparison.
    s.BasePath = root_("/etc/nginx");
    s.TimeTempString = "1765700000";
    s.ServerNamesAll = names;
    return s;
  }
  // Build's include line, its file written as the site writer would.
  static std::string Written(const NginxSingleMainConf& s) {
    auto out = Build(s);
    nginxsites::WriteSideFiles(s.BasePath, out.side_files);
    return out.text;
  }
  std::string File(std::int64_t id) const {
    return root_("/etc/nginx/root-directives/ServerDebug." + std::to_string(id) + ".conf");
  }

  testsupport::TempRoot root_;
};

TEST_F(DebugServerTest, WritesTheStatusServerOfASite) {
  NginxSingleMainConf s = Site(12, 2, "\tserver_name a.test b.test;");
  // The modsecurity line is expected with both this call and the site's own flag in place; the
  // next test does neither and expects no such line.
  testsupport::WafOn();
  s.ModuleModSecurity = true;
  EXPECT_EQ(Written(s), "include " + File(12) + ";");
  // The empty line after server_name is the slot of the access text, which is empty for a site
  // without rules.
  EXPECT_EQ(
      Tagless(testsupport::ReadFile(File(12))),
      "#\t ---------------------------- Used For Debug status ---------------------------------\n"
      "#\t Server block --------------- [<tag>]\n"
      "server {\n"
      "\tset $proxy_upstream_name \"shop-12\";\n"
      "\tadd_header X-Config-ID 12;\n"
      "\tadd_header X-Config-Time 1765700000;\n"
      "\tmore_set_headers 'X-Config-ID: 12' 'X-Config-Time: 1765700000';\n"
      "\tlisten unix:" +
          root_("/run/nginx/status-servs") +
          "/12.sock;\n"
          "\tserver_name a.test b.test;\n"
          "\n"
          "\tmodsecurity off;\n"
          "\taccess_log   off;\n"
          "\tlocation / {\n"
          "\t\treturn 200;\n"
          "\t}\n"
          "\n"
          "}\n"
          "#\t ---------------------------- ---------------------------- "
          "----------------------------\n");
  EXPECT_TRUE(std::filesystem::is_directory(root_("/run/nginx/status-servs")));
}

TEST_F(DebugServerTest, DeniedAddressesOfTheSiteAreDeniedThereToo) {
  {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
                    "(1,4,0,'10.0.0.0/8')"));
  }
  (void)Written(Site(4, 2, "\tserver_name a.test;"));
  const std::string text = testsupport::ReadFile(File(4));
  // The Lua block has to follow server_name directly, which shows that the access text sits inside
  // the server block.
  EXPECT_NE(text.find("\tserver_name a.test;\n\taccess_by_lua_block {"), std::string::npos) << text;
  EXPECT_NE(text.find("deny_ip4_base"), std::string::npos) << text;
  EXPECT_EQ(text.find("modsecurity"), std::string::npos) << text;
}

TEST_F(DebugServerTest, SiteWithoutHostNames) {
  // The default site answers without names; any other site gets none.
  EXPECT_EQ(Written(Site(1, 14, "")), "include " + File(1) + ";");
  // With no names the listen line is followed by an empty line where server_name would stand.
  EXPECT_NE(testsupport::ReadFile(File(1)).find("/1.sock;\n\n"), std::string::npos);

  // The file must exist first; otherwise the last check would pass without any removal.
  ASSERT_EQ(Written(Site(5, 2, "\tserver_name a.test;")), "include " + File(5) + ";");
  ASSERT_TRUE(std::filesystem::exists(File(5)));
  NginxSingleMainConf unnamed = Site(5, 2, "");
  // The line break followed by a brace would close a block in nginx if it got past the comment;
  // the expected text has a blank in its place.
  unnamed.Servicename = "shop\n}";
  EXPECT_EQ(Written(unnamed), "# No ServerNames for shop }");
  EXPECT_FALSE(std::filesystem::exists(File(5)));
}

}  // namespace
}  // namespace DebugServer
