// One reverse-proxy site put together from its pieces (server-block head with
// its upstream pools, proxy location, directory locations, named locations of
// split backends, header-hiding file) under the main configuration, and
// tested by the real nginx.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/nginxsites/directories.h"
#include "sites/nginxsites/hooks.h"
#include "sites/nginxsites/pieces.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace {

using NginxStructs::NginxSingleMainConf;

// Carries one site record through the generators, joins their texts into a server block and lets
// nginx judge the whole. Each step takes the record and returns it with more filled in, so
// backends are loaded before directories, and both before any text is made. The parts are then
// written below the record's BasePath, where the main configuration is built too, and substring
// checks on the parts come before the nginx test.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ComposedSite, SplitBackendsAndDirectoriesPassNginxTest) {
  nginxtest::NginxRoot t;
  std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
  nginxsites::RegisterHooks();
  nginxsites::FixTables();
  auto rw = SqliteConns::NginxConnectRW();
  ASSERT_TRUE(rw);
  NginxStructs::DbHandle db = *rw;
  // A plain and a TLS backend: split pools. Three directories, two with
  // backends of their own.
  ASSERT_TRUE(
      db->Exec("INSERT INTO backends (serviceid,ssl,hostname,port,enabled) VALUES "
               "(12,0,'10.0.0.1',80,1),(12,1,'10.0.0.2',443,1)"));
  ASSERT_TRUE(
      db->Exec("INSERT INTO ngx_directories (ID,directory,serviceid,deny,enabled,replace,"
               "wafwhite,options) VALUES (41,'/api',12,0,1,'',0,''),"
               "(42,'/img',12,0,1,'',0,''),(43,'/docs',12,0,1,'',0,'')"));
  // Directory 41 gets a plain backend and 42 a TLS one with a root of its own; 43 gets no row
  // here, so it covers a directory without a backend.
  ASSERT_TRUE(
      db->Exec("INSERT INTO directories_backends (directory_id,serviceid,hostname,port,"
               "root,options) VALUES (41,12,'10.0.1.1',8080,'',?),"
               "(42,12,'10.0.1.2',8081,'/static',?)",
               futils::SerializeB64Encode({{"UseSSL", "0"}}),
               futils::SerializeB64Encode({{"UseSSL", "1"}})));

  // The record is filled by hand rather than loaded from the services table; only backends and
  // directories come from the database.
  NginxSingleMainConf s;
  s.ID = 12;
  s.Type = 2;
  s.Servicename = "shop";
  s.BasePath = t("/etc/nginx-temp/builder");
  s.ServerNames = "\tserver_name shop.example;";
  s.ServerNamesAll = "\tserver_name shop.example;";
  s.Listen_port_directive = "\tlisten 127.0.0.1:8080;";
  s.Proxy_http_version = "1.1";
  s.ModuleHTTPSub = true;
  s.BotChecker = 1;
  s.FingerPrinting = 1;
  s.HostHeaderReplace = 1;
  // Scheme, capitals, port and trailing slash are all present, so the generators have to cope with
  // a full URL where a host name would do.
  s.HostHeader = "https://Intra.Example:8443/";
  s.ProtoReplaceContent = 1;
  // nginx wants IPv6 resolvers in brackets, so ::1 must come out as [::1], as checked below.
  s.Resolvers = "10.0.0.53 ::1";
  s.Sub_filters = futils::Base64Encode(futils::PhpEncode(futils::PhpValue(futils::PhpValue::Map{
      {"1", futils::PhpValue::Map{{"enable", "1"},
                                  {"pattern", "it's \\ here"},
                                  {"replace", "x'y"},
                                  {"description", "quotes\nand backslash"}}}})));

  s = Backends::GetBackends(db, s);
  ASSERT_TRUE(s.BackendsLoaded);
  // One plain and one TLS backend set this flag; the checks on the named locations further down
  // depend on it.
  ASSERT_TRUE(s.BackendsMustSplitted);
  s = nginxsites::GetDirBackends(db, s);
  s = nginxsites::GetDirectories(*db, s);
  s = nginxsites::ProxydIntro(s);
  s = nginxsites::HttpReverseSubFilter(s);

  const std::string base = s.BasePath;
  ASSERT_TRUE(GlobalConfigs::Build(true));
  std::filesystem::create_directories(base + "/root-directives");
  std::filesystem::create_directories(base + "/reverse.d");

  const auto head = ConfiguratorFirstSection::Build(s);
  ASSERT_TRUE(head.ok()) << head.error->text();
  // The head yields more than its text: its extra files must also be on disk for the site to be
  // complete.
  nginxsites::WriteSideFiles(base, head.side_files);
  const std::string body = ConfiguratorProxyBlock::Build(s).Render("\t");
  // The substitution rules and the proxy directives share this file, which location / includes by
  // its full path.
  testsupport::WriteFile(base + "/root-directives/12.conf", s.StubModulesRules + "\n" + body);
  // The head leaves its server block open. The named and directory locations therefore land inside
  // it, and the last brace closes it.
  const std::string site = head.text + "\n\tlocation / {\n\t\tinclude " + base +
                           "/root-directives/12.conf;\n\t}\n" + Backends::AsLocation(s) + "\n" +
                           Locations::Build(s) + "\n}\n";
  testsupport::WriteFile(base + "/reverse.d/0-12.conf", site);
  // The site's root directives are Lua: as the site writer does for such a
  // site, Lua is loaded into the tree built without it.
  ASSERT_TRUE(GlobalConfigs::LoadLua(true));

  // Generated names carry the IDs: 12 is the site, and 12_41 is the site followed by the
  // directory.
  EXPECT_TRUE(Has(site, "location @https_backend12")) << site;
  EXPECT_TRUE(Has(site, "SubBackends12_41")) << site;
  EXPECT_TRUE(Has(site, "location /docs")) << site;
  // Split backends: the header part (with the resolver) is in the named locations.
  EXPECT_TRUE(Has(site, "\tresolver 10.0.0.53 [::1];")) << site;
  EXPECT_FALSE(Has(body, "proxy_set_header")) << body;
  EXPECT_TRUE(Has(s.StubModulesRules, "\tsub_filter 'it\\'s \\\\ here'  'x\\'y';"))
      << s.StubModulesRules;
  // This file lies under /etc/nginx/lua, outside the build tree, and has the site ID in its name.
  EXPECT_TRUE(std::filesystem::exists(t("/etc/nginx/lua/BotHeader.12.lua")));

  // An nginx error points to a place in a generated file, so a failure prints both the site and
  // the included directives.
  auto tested = nginxtools::CheckConfig(base + "/nginx.conf");
  EXPECT_TRUE(tested) << (tested ? "" : tested.error().text()) << "\n"
                      << site << "\n---\n"
                      << testsupport::ReadFile(base + "/root-directives/12.conf");
  dbpool::CloseAll();
}

}  // namespace
