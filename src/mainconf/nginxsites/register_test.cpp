// The writers of this area reach the one-site build's dispatch: the default
// site by its type, the maintenance form whatever the type.
#include "mainconf/nginxsites/register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "sites/SitesBuilder/SitesBuilder.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

TEST(RegisterSiteWriters, DispatchesDefaultSiteAndMaintenance) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
  // Fills the process-wide dispatch table; without it buildSite() would have no writers from this
  // area to choose from.
  RegisterSiteWriters();
  struct Case {
    const char* name;
    std::int64_t type;
    std::int64_t maintenance;
    const char* expected;
  };
  // Type 14 alone closes the connection with 444. The other two rows set the maintenance flag on
  // two different types, and both must give 503, so the flag is looked at before the type.
  for (const Case& c : {Case{"default site", 14, 0, "\t\treturn 444;"},
                        Case{"reverse proxy in maintenance", 2, 1, "\t\treturn 503;"},
                        Case{"default site in maintenance", 14, 1, "\t\treturn 503;"}}) {
    SCOPED_TRACE(c.name);
    NginxStructs::NginxSingleMainConf site;
    site.ID = 6;
    site.Type = c.type;
    site.MaintenanceSite = c.maintenance;
    site.Servicename = "six";
    site.ServerNames = "\tserver_name six.example;";
    site.Listen_port_directive = "\tlisten 127.0.0.1:8966;";
    site.ForceNoCheck = true;
    const auto built = SitesBuilder::buildSite(site);
    EXPECT_TRUE(built.ok);
    EXPECT_NE(built.text.find(c.expected), std::string::npos) << built.text;
    // All three cases share ID 6 and so the same file, which each build has to replace completely.
    EXPECT_EQ(testsupport::ReadFile(root("/etc/nginx/reverse.d/0-6.conf")), built.text);
  }
  // The table outlives the test, so it is emptied for whatever runs next in this process.
  SitesBuilder::ClearWriters();
  dbpool::CloseAll();
}

}  // namespace
}  // namespace nginxsites
