// The loop port of a DNS-over-HTTPS site and the stream-level njs import
// file that follows the set of enabled DNS-over-HTTPS sites.
#include "mainconf/nginxsites/doh.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/services.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace nginxsites {
namespace {

// The cases stand on both sides of each digit-count step and of the port limit: 999 is still
// shifted to 30999, 1000 stays 1000, 65535 passes and 65536 is refused.
TEST(DohLoopPort, FollowsTheSiteIdAndRefusesPortsBeyond65535) {
  struct Case {
    const char* name;
    std::int64_t id;
    std::int64_t port;  // 0: refused
  } cases[] = {
      {"single digit", 7, 10007},     {"zero", 0, 10000},         {"two digits", 42, 20042},
      {"three digits", 999, 30999},   {"thousand", 1000, 1000},   {"last port", 65535, 65535},
      {"beyond the ports", 65536, 0}, {"far beyond", 1000000, 0},
  };
  for (const auto& c : cases) {
    auto port = DohLoopPort(c.id);
    // 0 is free to mean refused, since the lowest port an accepted id can get is 1000.
    if (c.port == 0) {
      ASSERT_FALSE(port) << c.name;
      EXPECT_EQ(port.error().text(), "DoH loop port out of range") << c.name;
    } else {
      ASSERT_TRUE(port) << c.name;
      EXPECT_EQ(*port, c.port) << c.name;
    }
  }
}

// Starts with empty tables under its own root; each test adds its sites and sets NgxStreamJS
// itself.
class DnsJsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    FixTables();
  }
  // Closes the pooled connections while the root still stands, because root_ is destroyed after
  // TearDown.
  void TearDown() override { dbpool::CloseAll(); }
  static void Site(std::int64_t id, std::int64_t type, std::int64_t enabled) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,?,?,?)", id,
        "s" + std::to_string(id), type, enabled, "a.example"));
  }
  std::string File(bool staging) const {
    return GlobalConfigs::BaseDir(staging) + "/upstream.d/00-js.conf";
  }

  testsupport::TempRoot root_;
};

TEST_F(DnsJsPluginTest, WritesTheImportWhileAnEnabledSiteAndTheModuleExist) {
  sockets::SET_INFO_INT("NgxStreamJS", 1);
  // A site of another type stands beside the enabled one and must not disturb the count.
  Site(3, 2, 1);
  Site(7, 15, 1);
  ASSERT_TRUE(IsDOHSites());
  DNSJsPlugin(true);
  EXPECT_EQ(testsupport::ReadFile(File(true)),
            "js_import " + root_("/usr/share/nginx/njs.d/dns/dns.js") +
                ";\njs_set $dns_qname dns.get_qname;\njs_set $dns_response dns.get_response;");
  EXPECT_FALSE(std::filesystem::exists(File(false)));

  // The main configuration reaches the same writer through its hook.
  RegisterDohHooks();
  // Writes the live file this time, so equal contents also show that the text does not depend on
  // the mode.
  GlobalConfigs::DNSJsPlugin(false);
  GlobalConfigs::DNSJsPlugin.Reset();
  EXPECT_EQ(testsupport::ReadFile(File(false)), testsupport::ReadFile(File(true)));
}

// Each case breaks one of the three conditions and keeps the other two, so the removal has a
// single cause.
TEST_F(DnsJsPluginTest, RemovesTheImportWithoutSiteOrModule) {
  struct Case {
    const char* name;
    std::int64_t stream_js;
    std::int64_t type;
    std::int64_t enabled;
  } cases[] = {
      {"module missing", 0, 15, 1},
      {"site disabled", 1, 15, 0},
      {"no such site", 1, 2, 1},
  };
  std::int64_t id = 1;
  for (const auto& c : cases) {
    {
      // The braces end this handle before Site asks for a connection of its own.
      auto db = SqliteConns::NginxConnectRW();
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Exec("DELETE FROM nginx_services"));
    }
    sockets::SET_INFO_INT("NgxStreamJS", c.stream_js);
    Site(id++, c.type, c.enabled);
    // Without a file already there, a call that did nothing would pass as well.
    testsupport::WriteFile(File(true), "stale");
    DNSJsPlugin(true);
    EXPECT_FALSE(std::filesystem::exists(File(true))) << c.name;
  }
}

TEST_F(DnsJsPluginTest, MissingDatabaseCountsAsNoSite) {
  // Closed first, so that no pooled connection can still answer from the removed database.
  dbpool::CloseAll();
  std::filesystem::remove_all(root_("/home/zelmar/SQLITE"));
  sockets::SET_INFO_INT("NgxStreamJS", 1);
  EXPECT_FALSE(IsDOHSites());
  testsupport::WriteFile(File(false), "stale");
  DNSJsPlugin(false);
  EXPECT_FALSE(std::filesystem::exists(File(false)));
}

}  // namespace
}  // namespace nginxsites
