// Fixture of the tests that build sites through the whole pipeline from
// nginx.db: a root with nginx stubs, the real writers and hooks, both
// main configurations built, and a site row maker with one backend on the
// loopback stub.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/register.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/tables.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/sitebuild.h"
#include "support/support.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/classcerts/hooks.h"

namespace sitebuildtest {

inline constexpr int kBackendPort = 18081;

// 127.0.0.2 is in France, 127.0.0.3 in Germany.
inline constexpr const char* kCountryDbWriter = R"(use strict;
use MaxMind::DB::Writer::Tree;
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version => 4, record_size => 24, database_type => 'GeoLite2-Country',
  languages => ['en'], description => { en => 'test' }, remove_reserved_networks => 0,
  map_key_type_callback => sub { { country => 'map', iso_code => 'utf8_string' }->{$_[0]} });
$tree->insert_network('127.0.0.2/32', { country => { iso_code => 'FR' } });
$tree->insert_network('127.0.0.3/32', { country => { iso_code => 'DE' } });
open my $fh, '>:raw', $ARGV[0] or die "$ARGV[0]: $!";
$tree->write_tree($fh);
close $fh or die;
)";

class SiteBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"/home/zelmar/SQLITE", "/etc/zelmar-core", "/usr/share/zelmar-core"}) {
      std::filesystem::create_directories(t(dir));
    }
    ASSERT_NO_FATAL_FAILURE(testsupport::RegisterSiteBuildHooks());
    SSLDirectives::RegisterHooks();
    classcerts::RegisterHooks();
    nginxsites::RegisterSiteWriters();
    ASSERT_NO_FATAL_FAILURE(testsupport::BuildMainConfigurations());
  }
  void TearDown() override {
    if (started_) testsupport::Capture(Nginx() + " -s quit 2>&1");
    dbpool::CloseAll();
  }

  static void Exec(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    auto st = (*db)->Prepare(sql);
    ASSERT_TRUE(st) << sql;
    for (std::size_t i = 0; i < args.size(); ++i) ASSERT_TRUE(st->Bind(int(i) + 1, args[i]));
    ASSERT_TRUE(st->Run()) << sql;
  }

  // A site of `type` (a reverse proxy unless said) with one plain backend
  // on the loopback stub, listening on `port`.
  static void AddSite(int id, const std::string& host, int port, int type = 2) {
    const std::string sid = std::to_string(id);
    Exec("INSERT INTO nginx_services (ID,servicename,type,enabled,hosts) VALUES (?,?,?,1,?)",
         {sid, "site" + sid, std::to_string(type), host});
    Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (?,'127.0.0.1',?,0,1)",
         {sid, std::to_string(kBackendPort)});
    Exec("INSERT INTO stream_ports (serviceid,interface,port,options,zmd5) VALUES (?,'',?,'',?)",
         {sid, std::to_string(port), "p" + sid});
  }

  // The country database of the main configuration's GeoIP2 lookup, two
  // addresses in it.
  void WriteCountryDatabase() {
    const std::string db = t("/usr/local/share/GeoIP/GeoLite2-Country.mmdb");
    testsupport::WriteFile(t("/geo.pl"), kCountryDbWriter);
    nginxtest::NginxRoot::MakeDirs(t("/usr/local/share/GeoIP"));
    const std::string out = testsupport::Capture("perl " + t("/geo.pl") + " " + db + " 2>&1");
    ASSERT_EQ(out, "");
    sockets::SET_INFO_INT("EnableGeoipUpdate", 1);
  }

  std::string Nginx() const {
    return "nginx -e " + t("/var/log/nginx/startup.log") + " -c " + t("/etc/nginx/nginx.conf") +
           " -g 'pid " + t("/run/nginx.pid") + ";'";
  }
  std::string TestLive() const { return testsupport::Capture(Nginx() + " -t 2>&1"); }
  void Start() {
    const std::string out = testsupport::Capture(Nginx() + " 2>&1");
    ASSERT_EQ(out, "") << out;
    started_ = true;
  }

  nginxtest::NginxRoot t;
  bool started_ = false;
};

}  // namespace sitebuildtest
