// Test fixture of the site caches: a private root with nginx.db made by
// FixTables, a site row helper, and the host-to-site list read straight
// from nginx_services (the statistics subsystem fills it in the daemon).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "sites/nginxsites/tables.h"
#include "sites/sitehooks/cache.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace sitecachetest {

// A test writes rows through the static helpers and then calls the code under test, which finds
// them in the nginx.db below root_.
class SiteDbTest : public ::testing::Test {
 protected:
  // The directories come first because FixTables makes nginx.db below them.
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/etc/zelmar-core"));
    nginxsites::FixTables();
    sockets::SET_INFO_INT("EnableNginx", 1);
    // Four filler keys keep the loader from asking nginx for its features.
    std::map<std::string, std::string> features{{"a", "1"}, {"b", "1"}, {"c", "1"}, {"d", "1"}};
    ASSERT_TRUE(futils::GobFilePut(root_(std::string(nginxtools::kConfigureArgsFile)), features));
    // The hook runs HostList at each call, so sites a test adds after SetUp are in the list too.
    sitehooks::WriteConfigsLoad.Set([] { return HostList(); });
  }
  // The hook is process-wide and has to be taken back here. Closing the pooled handles makes the
  // next test open the database of its own root.
  void TearDown() override {
    sitehooks::WriteConfigsLoad.Reset();
    dbpool::CloseAll();
  }

  // A failed ASSERT returns from this helper only; the test goes on with the failure recorded.
  static void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // Writes a row of type 2 straight to the table, with the id chosen by the test.
  static void Site(std::int64_t id, const std::string& name, const std::string& hosts,
                   std::int64_t enabled = 1, std::int64_t chmod = 0) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO nginx_services (ID,servicename,type,enabled,hosts,WebDirectoryChmod) "
        "VALUES (?,?,2,?,?,?)",
        id, name, enabled, hosts, chmod));
  }
  // Inserts and never updates. The row goes past Params, so an answer Params has already cached
  // for the site stays until CleanInfos.
  static void Param(std::int64_t site, const std::string& key, const std::string& value) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("INSERT INTO service_parameters (serviceid,zkey,zvalue) VALUES (?,?,?)",
                            site, key, value));
  }
  // No connection or no statement gives an empty list; a failing step ends it with the rows read
  // so far. The column numbers below follow the order of the SELECT.
  static std::vector<NginxStructs::NginxSingleMainConf> HostList() {
    std::vector<NginxStructs::NginxSingleMainConf> out;
    auto db = SqliteConns::NginxConnectRO();
    if (!db) return out;
    auto st = (*db)->Prepare(
        "SELECT ID,servicename,hosts,enabled,type,MaintenanceSite FROM nginx_services ORDER BY ID");
    if (!st) return out;
    while (true) {
      auto more = st->Step();
      if (!more || !*more) break;
      NginxStructs::NginxSingleMainConf r;
      r.ID = st->Int64(0);
      r.Servicename = st->Text(1);
      r.Hosts = st->Text(2);
      r.Enabled = st->Int64(3);
      r.Type = st->Int64(4);
      r.MaintenanceSite = st->Int64(5);
      out.push_back(r);
    }
    return out;
  }
  // Only forms the path; SetUp does not create this directory itself.
  std::string Dir() const { return root_("/home/zelmar/configs/nginx"); }

  testsupport::TempRoot root_;
};

}  // namespace sitecachetest
