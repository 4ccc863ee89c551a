/*
 * Runs the registered hooks on a temporary nginx.db: the schema repair comes first because the
 * later steps need its tables, then a parameter is stored and a site's names are loaded.
 */
#include "sites/nginxsites/hooks.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "control/NginxWizard/NginxWizard.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "sites/Params/Params.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

TEST(RegisterHooks, StartUpRepairsTheSchemaAndTheWizardStoresParameters) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  RegisterHooks();

  NginxSettings::FixTables();
  ASSERT_TRUE(NginxWizard::SetInfoHook("ssl_certificate", "SUB:4", 4));
  EXPECT_EQ(Params::GETinfo("ssl_certificate", 4), "SUB:4");

  // The wizard reads a site's service name and host names through the loader.
  auto db = dbpool::Get(root("/home/zelmar/SQLITE/nginx.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(
      (*db)->Exec("INSERT INTO nginx_services (ID, type, enabled, servicename, hosts) "
                  "VALUES (7, 2, 1, 'shop', 'www.shop.example||shop.example')"));
  NginxWizard::NginxSingleMainConf site;
  // The ID is enough; the hook loads the name and hosts from the row.
  site.ID = 7;
  site = NginxWizard::SingleHook(site);
  EXPECT_EQ(site.Servicename, "shop");
  EXPECT_NE(site.Hosts.find("www.shop.example"), std::string::npos) << site.Hosts;
  // The stored hosts text is split at "||" into two names, in stored order.
  EXPECT_EQ(NginxWizard::GetDomainsHook(site),
            (std::vector<std::string>{"www.shop.example", "shop.example"}));

  // Hooks outlive the test, so they are reset to keep these lambdas from later tests in the same
  // process.
  NginxSettings::FixTables.Reset();
  NginxWizard::SingleHook.Reset();
  NginxWizard::GetDomainsHook.Reset();
  NginxWizard::SetInfoHook.Reset();
  dbpool::CloseAll();
}

}  // namespace
}  // namespace nginxsites
