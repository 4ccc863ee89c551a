// The features' section writers with their real packages: reading every
// section of a site that switches on each feature with a file leaves the
// disk as it was, and the side files they return are the files a build
// leaves there.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorCaches/ConfiguratorCaches.h"
#include "features/ConfiguratorDefaultPaths/ConfiguratorDefaultPaths.h"
#include "features/ConfiguratorGZIP/ConfiguratorGZIP.h"
#include "features/ConfiguratorGeoIP/ConfiguratorGeoIP.h"
#include "features/ConfiguratorMaps/lists_test.h"
#include "features/ConfiguratorPageSpeed/ConfiguratorPageSpeed.h"
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"
#include "features/ConfiguratorURLsFilter/ConfiguratorURLsFilter.h"
#include "features/ConfiguratorUserAgents/ConfiguratorUserAgents.h"
#include "features/GenericHarden/GenericHarden.h"
#include "features/LargeFiles/LargeFiles.h"
#include "features/ProxyBuffering/ProxyBuffering.h"
#include "features/RewriteDirectives/RewriteDirectives.h"
#include "features/TrapFiles/TrapFiles.h"
#include "features/nginx/FingerPrinting/FingerPrinting.h"
#include "sites/sitehooks/features.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using maplists::List;

// Derived from the last section by value, which assumes that the enumerators run from 0 without a
// gap. A section added after kFingerPrinting is skipped by the loops below until this line names
// it.
constexpr std::size_t kSections = static_cast<std::size_t>(sitehooks::Section::kFingerPrinting) + 1;

// Fixture that registers the real section writers, puts the files they look for under the
// temporary root and switches the features on in site_. ReadSections and Disk are the two probes
// of the test: one collects what the writers return, the other records what is on disk.
class SectionWritersTest : public maplists::MapTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    fs::create_directories(root_("/home/zelmar/SQLITE"));
    // The braced list is deduced to a single pointer type, so each RegisterHooks must have the
    // same signature. A package whose side files are to be checked below has to be registered
    // here.
    for (auto* fill :
         {&ConfiguratorUserAgents::RegisterHooks, &ConfiguratorURLsFilter::RegisterHooks,
          &ConfiguratorGeoIP::RegisterHooks, &ConfiguratorReputation::RegisterHooks,
          &GenericHarden::RegisterHooks, &ProxyBuffering::RegisterHooks,
          &ConfiguratorPageSpeed::RegisterHooks, &ConfiguratorDefaultPaths::RegisterHooks,
          &ConfiguratorGZIP::RegisterHooks, &LargeFiles::RegisterHooks,
          &RewriteDirectives::RegisterHooks, &TrapFiles::RegisterHooks,
          &ConfiguratorCaches::RegisterHooks, &FingerPrinting::RegisterHooks}) {
      fill();
    }
    // What the features find installed: GeoIP2 and its maps, the Lua HTTP
    // client, the search-path file and the Lua directories.
    sockets::SET_INFO_INT("EnableNginx", 1);
    sockets::SET_INFO_INT("EnableGeoipUpdate", 1);
    // The content is a bare "#", a comment to nginx. The test later expects 00_lua.map to hold
    // LuaMapText, so that file has to be replaced by the write.
    for (const char* file :
         {"/usr/local/share/GeoIP/GeoLite2-Country.mmdb", "/etc/nginx/maps.d/00_GeoIP.map",
          "/etc/nginx/maps.d/00_lua.map", "/usr/share/nginx/lualib/resty/http.lua"}) {
      testsupport::WriteFile(root_(file), "#");
    }
    fs::create_directories(root_("/etc/nginx/lua"));

    // Each filter gets its switch and a list with one entry. The test looks at which files appear,
    // not at how these entries are rendered into them.
    site_.Type = 2;
    site_.FilterUserAgents = 1;
    site_.FUserAgents = List({{"curl*", "1"}}, 60);
    site_.FilterUris = 1;
    site_.FUris = List({{"/admin", "1"}}, 60);
    site_.LimitExtensions = 1;
    site_.AllowedExtensions = List({{"php", "1"}}, 60);
    site_.BulkRedirects = 1;
    site_.FBulkRedirectsData = List({{"/a||/b", "1"}}, 30);
    site_.FilterCountries = 1;
    site_.FCountries = List({{"FR", "1"}});
    site_.ReputationServiceBlack = 3;
    site_.Pagespeed = 1;
    site_.ModulePageSpeed = true;
    site_.TrapFilesEnabled = 1;
    site_.TrapFilesList = std::map<std::string, std::int64_t>{{"/wp-login.php", 1}};
    site_.FingerPrinting = 1;
    site_.NginxCachesDir = 1;
  }
  void TearDown() override {
    // The writers are registered outside the fixture object and would outlive it. Clearing each
    // slot keeps them from running in later tests of the same program.
    for (std::size_t i = 0; i < kSections; ++i) {
      sitehooks::SetSectionWriter(static_cast<sitehooks::Section>(i), nullptr);
    }
  }

  // The side files of every section of the site, in the order of Section.
  std::vector<nginxsites::NamedText> ReadSections() const {
    // One vector is handed to each section in turn and gathers the files of all of them. The
    // section text itself is dropped, as only the side files matter here.
    std::vector<nginxsites::NamedText> side_files;
    for (std::size_t i = 0; i < kSections; ++i) {
      (void)sitehooks::SectionText(static_cast<sitehooks::Section>(i), site_, side_files);
    }
    return side_files;
  }

  // Every entry of the live tree and below /usr, with a file's text and time.
  std::map<std::string, std::string> Disk() const {
    std::map<std::string, std::string> seen;
    // The iterator throws on a missing directory, so both trees must exist; SetUp puts files under
    // each.
    for (const char* top : {"/etc/nginx", "/usr"}) {
      for (const auto& e : fs::recursive_directory_iterator(root_(top))) {
        // The lookup creates the entry before the type is known, so directories stay in the map
        // with an empty value. A directory that is added or removed therefore changes the
        // comparison too.
        std::string& what = seen[e.path().string()];
        if (!e.is_regular_file()) continue;
        // The write time is joined to the text, so a file rewritten with the same bytes still
        // counts as a change.
        what = testsupport::ReadFile(e.path().string()) + "@" +
               std::to_string(e.last_write_time().time_since_epoch().count());
      }
    }
    return seen;
  }
};

TEST_F(SectionWritersTest, ReadingLeavesTheDiskAndTheSideFilesAreTheBuildsFiles) {
  // Taken before the sections are read, so that a file written by any section writer shows up as a
  // difference in the comparison that follows.
  const auto before = Disk();
  std::vector<nginxsites::NamedText> side_files = ReadSections();
  EXPECT_EQ(Disk(), before);

  nginxsites::WriteSideFiles(site_.BasePath, side_files);
  // These paths cover maps, Lua scripts, a PageSpeed file and the syslog module under /usr, so a
  // feature that returns no side file is noticed by name.
  for (const char* file :
       {"/etc/nginx/maps.d/UserAgents.9.map", "/etc/nginx/maps.d/DenyUrls.9.map",
        "/etc/nginx/maps.d/AllowExt.9.map", "/etc/nginx/maps.d/RedirectBulkUrls.9.map",
        "/etc/nginx/maps.d/Countries.9.map", "/etc/nginx/maps.d/lua.shared.9.map",
        "/etc/nginx/lua/reputation.9.lua", "/etc/nginx/pagespeed/9.conf",
        "/etc/nginx/maps.d/ByPassCache.9.map", "/etc/nginx/lua/trap_json_9.lua",
        "/etc/nginx/lua/bdtect.9.lua", "/etc/nginx/lua/splash.9.lua",
        "/usr/share/nginx/lualib/syslog_unix.lua"}) {
    EXPECT_TRUE(fs::is_regular_file(root_(file))) << file;
  }
  EXPECT_EQ(testsupport::ReadFile(root_("/etc/nginx/maps.d/00_lua.map")),
            ConfiguratorReputation::LuaMapText(false));

  // Switched off, the same read removes nothing; the writer removes the maps
  // and scripts the features no longer use.
  site_.FilterUserAgents = 0;
  // The URL filter stays on while the features around it go off; the last check of the test relies
  // on that.
  site_.FilterCountries = 0;
  site_.ReputationServiceBlack = 0;
  site_.FingerPrinting = 0;
  site_.NginxCachesDir = 0;
  // The write above changed the disk, so the second read needs a new snapshot to compare with.
  const auto built = Disk();
  side_files = ReadSections();
  EXPECT_EQ(Disk(), built);
  // This call gets only the base path and the list from the second read, so what it removes has to
  // follow from those.
  nginxsites::WriteSideFiles(site_.BasePath, side_files);
  // The syslog module is not in this list: its name carries no site number, and the test does not
  // say whether it stays.
  for (const char* file :
       {"/etc/nginx/maps.d/UserAgents.9.map", "/etc/nginx/maps.d/Countries.9.map",
        "/etc/nginx/maps.d/lua.shared.9.map", "/etc/nginx/lua/reputation.9.lua",
        "/etc/nginx/lua/bdtect.9.lua", "/etc/nginx/lua/splash.9.lua",
        "/etc/nginx/maps.d/ByPassCache.9.map"}) {
    EXPECT_FALSE(fs::exists(root_(file))) << file;
  }
  // The map of the filter that is still on must survive, which shows that the write removes files
  // by feature and does not clear the directory.
  EXPECT_TRUE(fs::exists(root_("/etc/nginx/maps.d/DenyUrls.9.map")));
}

}  // namespace
