/*
 * Tests the country filter through both of its outputs: the guard text returned for the server
 * block and the map file written below the temporary root. The fixture sets up a machine on which
 * the filter can work, and each test then varies the list or takes one condition away. The cases
 * cover how entries are ordered, refused and escaped, that a filter that cannot work removes its
 * old map, and that the global GeoIP map is looked up in the live tree.
 */
#include "features/ConfiguratorGeoIP/ConfiguratorGeoIP.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/sockets/settings.h"
#include "features/ConfiguratorMaps/lists_test.h"
#include "support/support.h"

namespace ConfiguratorGeoIP {
namespace {

namespace fs = std::filesystem;
using maplists::List;
using testsupport::ReadFile;
using testsupport::WriteFile;

class GeoIPTest : public maplists::MapTest {
 protected:
  void SetUp() override {
    // The real nginx of this machine has the GeoIP2 module; the database
    // only has to exist.
    sockets::SET_INFO_INT("EnableNginx", 1);
    // This switch decides in the tests whether the GeoIP2 check passes; the "no GeoIP2" case sets
    // it to 0.
    sockets::SET_INFO_INT("EnableGeoipUpdate", 1);
    WriteFile(root_("/usr/local/share/GeoIP/GeoLite2-Country.mmdb"), "x");
    // Build only asks whether this file exists, so a bare "#" is enough.
    WriteFile(root_("/etc/nginx/maps.d/00_GeoIP.map"), "#");
    site_.FilterCountries = 1;
  }
  std::string Map() const { return MapTest::Map("Countries"); }
};

constexpr const char* kGuard =
    "\tif ($blocked_country9 = 1) {\n"
    "\t\tset $block_country_flag 1;\n"
    "\t\treturn 444;\n"
    "\t}";

TEST_F(GeoIPTest, WritesTheCountryMapAndGuard) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> countries;
    std::string map;
  };
  // The entries come out in byte order, capitals before small letters: CN, DE, FR, "a b", default,
  // fr. That is why "FR" is kept and "fr" is the repeat, and why the comments for refused codes
  // stand between map lines. "true" counts as 1 and "false" as 0.
  const std::vector<Case> cases = {
      {"blocked, passing and refused codes",
       {{"FR", "1"}, {"DE", "0"}, {"CN", "true"}, {"fr", "1"}, {"a b", "1"}, {"default", "1"}},
       "map $geoip2_data_country_code $blocked_country9 {\n"
       "\tdefault 0;\n"
       "\t CN 1;\n"
       "\t DE 0;\n"
       "\t FR 1;\n"
       "#\tcountry a b left out: not a plain nginx token\n"
       "\t \\default 1;\n"
       "#\tcountry fr left out: repeats an earlier country\n"
       "\t}\n"},
      // Nothing is refused, but the guard stands.
      {"every country passes",
       {{"FR", "0"}, {"DE", "false"}},
       "map $geoip2_data_country_code $blocked_country9 {\n"
       "\tdefault 0;\n"
       "\t DE 0;\n"
       "\t FR 0;\n"
       "\t}\n"},
  };
  for (const auto& c : cases) {
    site_.FCountries = List(c.countries);
    // Written also puts the map on disk, so this line has to run before the file is read below.
    EXPECT_EQ(Written(Build(site_)), kGuard) << c.name;
    EXPECT_EQ(ReadFile(Map()), c.map) << c.name;
  }
}

TEST_F(GeoIPTest, CommentAndNoMapWhenTheFilterCannotWork) {
  struct Case {
    const char* name;
    std::int64_t filter;
    std::string list;
    std::int64_t update;
    bool live_geoip_map;
    std::string want;  // the comment, or its end after the caller tag
    std::int64_t type = 2;
  };
  const std::string ok = List({{"FR", "1"}});
  // Each case breaks one condition and keeps the others intact, so the expected comment can come
  // only from that check. The lists of 9 and 10 bytes stand on either side of the minimum size:
  // the first is too short, the second passes and then yields no row.
  const std::vector<Case> cases = {
      {"off", 0, ok, 1, true, "#\tDeny Countries not enabled for this site"},
      {"no GeoIP2", 1, ok, 0, true, " IsModuleGeoIP return false;"},
      {"live GeoIP map missing", 1, ok, 1, false, "#\t/etc/nginx/maps.d/00_GeoIP.map no such file"},
      {"9 bytes", 1, List({}, 9), 1, true, "#\tParsing Country Deny Not enough data"},
      {"not base64", 1, "%%%%%%%%%%%%%%%%", 1, true, "#\tParsing Country Deny Not enough data"},
      {"10 bytes, no entry", 1, List({}, 10), 1, true,
       "#\tParsing Country Deny UnserializeMap1 return no row"},
      // A stream server has neither the http maps nor "if".
      {"stream site", 1, ok, 1, true, "#\tDeny Countries not available for a stream site", 5},
  };
  for (const auto& c : cases) {
    site_.FilterCountries = c.filter;
    site_.FCountries = c.list;
    site_.Type = c.type;
    sockets::SET_INFO_INT("EnableGeoipUpdate", c.update);
    // Removed first and written back only where the case wants it, because the file from SetUp or
    // an earlier case would otherwise still be there.
    fs::remove(root_("/etc/nginx/maps.d/00_GeoIP.map"));
    if (c.live_geoip_map) WriteFile(root_("/etc/nginx/maps.d/00_GeoIP.map"), "#");
    // An old map is planted each time, so its absence afterwards proves that the build removed it.
    WriteFile(Map(), "old");
    const std::string out = Written(Build(site_));
    // Only the start and end are compared, as the GeoIP2 comment has the caller tag in between.
    EXPECT_TRUE(out.starts_with("#\t") && out.ends_with(c.want)) << c.name << ": " << out;
    EXPECT_FALSE(fs::exists(Map())) << c.name;
  }
}

// nginx loads the live tree's GeoIP map, whatever tree a build writes.
TEST_F(GeoIPTest, StagingBuildLooksAtTheLiveGeoIPMap) {
  // The global map exists in the staging tree alone. A lookup relative to BasePath would find it
  // and build the filter, and the test would fail.
  fs::remove(root_("/etc/nginx/maps.d/00_GeoIP.map"));
  WriteFile(root_("/etc/nginx-temp/builder/maps.d/00_GeoIP.map"), "#");
  site_.BasePath = root_("/etc/nginx-temp/builder");
  site_.FCountries = List({{"FR", "1"}});
  EXPECT_EQ(Written(Build(site_)), "#\t/etc/nginx/maps.d/00_GeoIP.map no such file");
  EXPECT_FALSE(fs::exists(root_("/etc/nginx-temp/builder/maps.d/Countries.9.map")));
}

}  // namespace
}  // namespace ConfiguratorGeoIP
