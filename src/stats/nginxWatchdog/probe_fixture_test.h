// What the watchdog's probe tests share: a private root with nginx.db, the
// statistics database of the suite, site records in the JSON cache and a
// real nginx started on a configuration the test writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "sites/CacheConf/CacheConf.h"
#include "sites/NginxLocalConf/NginxLocalConf.h"
#include "sites/nginxsites/tables.h"
#include "stats/nginxWatchdog/nginxWatchdog.h"
#include "stats/nginxWatchdog/probe.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/apostgres/apostgres.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxWatchdog::probetest {

namespace fs = std::filesystem;

class ProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    fs::create_directories(root_("/etc/nginx/reverse.d"));
    fs::create_directories(root_("/etc/nginx/root-directives"));
    fs::create_directories(root_("/run/nginx/status-servs"));
    fs::create_directories(root_("/var/log/nginx"));
    fs::create_directories(root_("/tmp"));
    nginxsites::FixTables();
    CacheConf::ResetForTest();
    // The resolution of the frontend passes meets a closed local port.
    Setting("DoHPublicResolverAddress", "127.0.0.1");
    Setting("DoHPublicResolverHostName", "127.0.0.1");
  }
  void TearDown() override {
    StopNginx();
    CheckLatencyHook.Reset();
    CacheConf::ResetForTest();
    dbpool::CloseAll();
  }

  // A setting for this process only: the suite's key/value server is shared.
  static void Setting(std::string_view key, std::string value) {
    sockets::SetTemp("SET:" + std::string(key), std::move(value));
  }

  // The suite's PostgreSQL through this root, with nginx_sla in place.
  bool UsePostgres() {
    if (!testsupport::RequirePostgres()) return false;
    root_.LinkServerSockets();
    fs::create_directories(root_("/run"));
    fs::create_directories(root_("/home"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/run/ZelmarStats",
                                 root_("/run/ZelmarStats"));
    fs::create_directory_symlink(testsupport::SuiteRoot() + "/home/ZelmarStatsDB",
                                 root_("/home/ZelmarStatsDB"));
    Setting("PgBouncerEnabled", "0");
    Setting("DisablePostGres", "0");
    PatchTables();
    return true;
  }
  // "testype,result,content" of every nginx_sla row of the site, oldest first.
  std::vector<std::string> Stamps(std::int64_t site) {
    std::vector<std::string> out;
    auto db = apostgres::SQLConnect();
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return out;
    auto rows = (*db)->Query(
        "SELECT testype,result,content FROM nginx_sla WHERE serviceid=$1 ORDER BY id", site);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      out.push_back(std::to_string(rows->Int64(i, 0)) + "," + std::to_string(rows->Int64(i, 1)) +
                    "," + rows->Text(i, 2));
    }
    return out;
  }

  void AddSite(std::int64_t id, const std::string& name, const std::string& hosts,
               std::int64_t type = 2) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,hosts,enabled,type) VALUES (?,?,?,1,?)", id,
        name, hosts, type));
  }
  void AddBackend(std::int64_t site, const std::string& host, std::int64_t port,
                  std::int64_t ssl = 0) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO backends (serviceid,hostname,port,ssl,enabled) VALUES (?,?,?,?,1)",
                    site, host, std::to_string(port), ssl));
  }
  // A record in the JSON cache, as the site cache refresh leaves it.
  Site SaveSite(std::int64_t id, const std::string& name, const std::string& hosts,
                std::int64_t type = 2) {
    Site s;
    s.ID = id;
    s.Servicename = name;
    s.Hosts = hosts;
    s.Enabled = 1;
    s.Type = type;
    EXPECT_TRUE(NginxLocalConf::SetConfig(s));
    return s;
  }
  std::string Json(std::int64_t id) {
    return testsupport::ReadFile(NginxLocalConf::ConfigPath(id));
  }

  // nginx on `http` (the inside of the http block), as root when we are.
  void StartNginx(const std::string& http) {
    conf_ = root_("/etc/nginx/nginx.conf");
    std::string text = ::geteuid() == 0 ? "user root;\n" : "";
    text += "worker_processes 1;\nerror_log " + root_("/var/log/nginx/error.log") +
            ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      text += std::string("  ") + t + "_temp_path " + root_("/tmp/") + t + ";\n";
    }
    text += http + "}\n";
    testsupport::WriteFile(conf_, text);
    const std::string out = testsupport::Capture(NginxCommand("") + " 2>&1");
    ASSERT_TRUE(fs::exists(root_("/run/nginx.pid"))) << out;
    started_ = true;
  }
  void StopNginx() {
    if (!started_) return;
    testsupport::Capture(NginxCommand("-s stop") + " 2>&1");
    testsupport::WaitUntil([&] { return !fs::exists(root_("/run/nginx.pid")); });
    started_ = false;
  }
  std::string NginxCommand(const std::string& extra) {
    return "/usr/sbin/nginx -c " + conf_ + " -p " + root_.path() + "/ -e " +
           root_("/var/log/nginx/error.log") + " -g 'pid " + root_("/run/nginx.pid") + ";' " +
           extra;
  }

  testsupport::TempRoot root_;
  std::string conf_;
  bool started_ = false;
};

}  // namespace nginxWatchdog::probetest
