// Fixture of the site-type writer tests: a root with nginx stubs, the
// default certificate made by openssl (no key generation to wait for), a
// fixture nginx.db, and both trees' main configurations built, so a written
// site file is tested by the real nginx as the daemon tests it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Backends/Backends.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace sitewritertest {

using NginxStructs::NginxSingleMainConf;

class SiteWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    const std::string certs = t("/etc/nginx/certificates");
    std::filesystem::create_directories(certs + "/default");
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    testsupport::Capture(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=default.test "
        "-keyout " +
        certs + "/default/privkey.pem -out " + certs + "/default/cacert.pem 2>&1");
    testsupport::WriteFile(certs + "/dhparam.pem", "seeded\n");
    nginxsites::FixTables();
    GlobalConfigs::RegisterHooks();
    ASSERT_TRUE(GlobalConfigs::Build(true)) << Log();
    ASSERT_TRUE(GlobalConfigs::Build(false)) << Log();
  }
  void TearDown() override {
    NginxService::BuildMainConfig.Reset();
    dbpool::CloseAll();
  }

  std::string Log() {
    rplog::Flush();
    return testsupport::ReadFile(t("/var/log/reverse-proxy.log"));
  }

  // A TLS site on 127.0.0.1:<port> with the default certificate and one
  // TLS backend, loaded as the one-site build loads it.
  NginxSingleMainConf TlsSite(std::int64_t id, std::int64_t type, int port, int backend_port) {
    auto db = SqliteConns::NginxConnectRW();
    EXPECT_TRUE(db);
    EXPECT_TRUE((*db)->Exec(
        "INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES (?,1,'127.0.0.1',?,1)",
        id, backend_port));
    NginxSingleMainConf s;
    s.ID = id;
    s.Type = type;
    s.Servicename = "svc" + std::to_string(id);
    s.Listen_port_directive = "\tlisten 127.0.0.1:" + std::to_string(port) + " ssl;";
    s.ServerNames = "\tserver_name site" + std::to_string(id) + ".example;";
    s.Ssl_certificate = "__DEFAULT__";
    s.CountOfSSLPort = 1;
    return Backends::GetBackends(*db, s);
  }

  nginxtest::NginxRoot t;
};

}  // namespace sitewritertest
