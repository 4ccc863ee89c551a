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

  NginxSettings::FixTables.Reset();
  NginxWizard::SetInfoHook.Reset();
  dbpool::CloseAll();
}

}  // namespace
}  // namespace nginxsites
