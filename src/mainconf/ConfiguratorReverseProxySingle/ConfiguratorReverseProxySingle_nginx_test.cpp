// Reverse-proxy sites written into the staging and the live tree and tested
// by the real nginx under the tree's own main configuration: a plain site,
// sites whose access checks had to be merged, and a site that nginx refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/features.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace ConfiguratorReverseProxySingle {
namespace {

using testsupport::ReadFile;

using testsupport::Count;

class ReverseProxyNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    GlobalConfigs::RegisterHooks();
    nginxsites::RegisterHooks();
    nginxsites::FixTables();
    auto rw = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(rw);
    db = *rw;
  }
  void TearDown() override {
    sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives, nullptr);
    sitehooks::SetSectionWriter(sitehooks::Section::kReputation, nullptr);
    db.reset();
    dbpool::CloseAll();
  }

  // Site `id` with its backends loaded from nginx.db.
  NginxSingleMainConf Site(std::int64_t id, int port) {
    NginxSingleMainConf s;
    s.ID = id;
    s.Type = 2;
    s.Servicename = "shop";
    s.ServerNames = "\tserver_name shop.example;";
    s.ServerNamesAll = s.ServerNames;
    s.Hosts = "shop.example";
    s.Listen_port_directive = "\tlisten 127.0.0.1:" + std::to_string(port) + ";";
    s.Proxy_http_version = "1.1";
    s.TemplatesValidErrorCodes = std::vector<std::int64_t>{404, 502};
    return Backends::GetBackends(db, s);
  }

  nginxtest::NginxRoot t;
  NginxStructs::DbHandle db;
};

TEST_F(ReverseProxyNginxTest, StagingAndLiveBuildsPass) {
  ASSERT_TRUE(
      db->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
               "(7,0,'10.0.0.1',80,1)"));
  for (bool staging : {true, false}) {
    ASSERT_TRUE(GlobalConfigs::Build(staging));
    auto site = Site(7, 8907);
    ASSERT_TRUE(site.BackendsLoaded);
    const auto out = Build(staging, site);
    EXPECT_TRUE(out.ok) << (staging ? "staging: " : "live: ") << out.error << "\n" << out.text;
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.text.find("error_page 404") != std::string::npos, !staging);
  }
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx-failed-config/nginx.conf")));
}

// Browser challenge, session cookie, split or plain backends and address
// rules together: every context keeps one access_by_lua* and nginx accepts
// the whole.
TEST_F(ReverseProxyNginxTest, MergedAccessChecksPass) {
  ASSERT_TRUE(
      db->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
               "(12,0,'10.0.0.1',80,1),(12,1,'10.0.0.2',443,1),(13,0,'10.0.0.3',80,1)"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
               "(1,12,1,'127.0.0.1'),(2,12,0,'10.9.0.0/16'),"
               "(1,13,0,'10.8.0.0/16')"));
  sitehooks::SetSectionWriter(
      sitehooks::Section::kReputation, [this](const NginxSingleMainConf& s) {
        return nginxsites::SectionTexts{
            "",
            {},
            {nginxsites::LuaFileCheck(t("/etc/nginx/lua/reputation." + std::to_string(s.ID)) +
                                      ".lua")}};
      });
  ASSERT_TRUE(GlobalConfigs::Build(true));
  struct Case {
    std::int64_t id;
    bool split;
  };
  for (const Case c : {Case{12, true}, Case{13, false}}) {
    auto site = Site(c.id, 8900 + static_cast<int>(c.id));
    ASSERT_EQ(site.BackendsMustSplitted, c.split) << c.id;
    site.JsBC = 1;
    site.LBMethod = 3;
    const auto out = Build(true, site);
    const std::string body =
        ReadFile(t("/etc/nginx-temp/builder/root-directives/") + std::to_string(c.id) + ".conf");
    EXPECT_TRUE(out.ok) << c.id << ": " << out.error << "\n" << out.text << "\n---\n" << body;
    const std::string& text = out.text;
    // Server level: address rules and reputation in one block.
    const std::string server = text.substr(0, text.find("\tlocation / {"));
    EXPECT_EQ(Count(server, "\n\taccess_by_lua_block {"), 1u) << text;
    EXPECT_EQ(Count(server, "\n\taccess_by_lua_file"), 0u) << text;
    // location /: the gate went into the body, in front of its own check.
    EXPECT_EQ(Count(text, "\t\taccess_by_lua_file"), 0u) << text;
    EXPECT_EQ(Count(body, "access_by_lua"), 1u) << body;
    const auto gate = body.find("access_gate.lua");
    const auto own = body.find(c.split ? "ngx.var.scheme" : "ngx.var.cookie_exists");
    ASSERT_NE(gate, std::string::npos) << body;
    EXPECT_LT(gate, own) << body;
    if (c.split) {
      // The named locations keep the cookie block, one per location.
      EXPECT_EQ(Count(text, "ngx.var.cookie_exists12"), 2u) << text;
    }
  }
}

// A site nginx refuses leaves the tested main configuration and its server
// file in the failed-configuration directory, from either tree; the live
// tree does not keep the refused file.
TEST_F(ReverseProxyNginxTest, FailedTestKeepsTheConfiguration) {
  ASSERT_TRUE(
      db->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
               "(7,0,'10.0.0.1',80,1)"));
  sitehooks::SetSectionWriter(sitehooks::Section::kRewriteDirectives,
                              sitehooks::TextOnly([](const NginxSingleMainConf&) {
                                return std::string("\tnot_a_directive on;");
                              }));
  for (bool staging : {true, false}) {
    std::filesystem::remove_all(t("/etc/nginx-failed-config"));
    ASSERT_TRUE(GlobalConfigs::Build(staging));
    const auto out = Build(staging, Site(7, 8907));
    const std::string base = out.base_path;
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find("not_a_directive"), std::string::npos) << out.error;
    EXPECT_EQ(ReadFile(t("/etc/nginx-failed-config/nginx.conf")), ReadFile(base + "/nginx.conf"))
        << staging;
    EXPECT_EQ(ReadFile(t("/etc/nginx-failed-config/reverse.d/0-7.conf")), out.text) << staging;
    // The staging file stays where it was tested; the live one goes.
    EXPECT_EQ(std::filesystem::exists(base + "/reverse.d/0-7.conf"), staging);
  }
}

}  // namespace
}  // namespace ConfiguratorReverseProxySingle
