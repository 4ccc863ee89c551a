/*
 * Runs Optimize against a faked set of nginx build features and compares the full text for each
 * mix of features, switch and site type. FakeFeatures has to write the state file before Optimize
 * runs, because that is where the features are read from.
 */
#include "features/LargeFiles/LargeFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace LargeFiles {
namespace {

using Features = std::map<std::string, std::string>;

// The build-feature map as the state file nginxtools trusts (more than three
// entries), so no nginx is asked.
void FakeFeatures(const testsupport::TempRoot& root, Features features) {
  // These four fixed entries alone exceed the three that are needed, so even a case with no
  // features of its own is taken from the file.
  features.emplace("http_ssl_module", "OK");
  features.emplace("http_v2_module", "OK");
  features.emplace("http_sub_module", "OK");
  features.emplace("stream", "OK");
  std::filesystem::create_directories(root("/etc/zelmar-core"));
  ASSERT_TRUE(
      futils::GobFilePut(root(std::string(nginxtools::kConfigureArgsFile)), features).has_value());
}

TEST(LargeFiles, TransferLinesFollowTheBuildFeaturesAndTheSiteType) {
  const std::string three = "\tsendfile on;\n\ttcp_nopush on;\n\ttcp_nodelay on;";
  struct Case {
    const char* name;
    std::int64_t optimize, type;
    Features features;
    std::string want;
  };
  // The value 3 in one case shows that any non-zero switch counts as on.
  const Case cases[] = {
      {"off", 0, 9, {{"threads", "OK"}, {"file-aio", "OK"}}, ""},
      {"proxy without thread support", 1, 2, {}, three},
      {"proxy with threads but no file-aio", 1, 2, {{"threads", "OK"}}, three},
      {"file-aio alone", 1, 2, {{"file-aio", "OK"}}, three},
      {"proxy with both",
       1,
       2,
       {{"threads", "OK"}, {"file-aio", "OK"}},
       three + "\n\taio threads;"},
      {"static with both",
       3,
       9,
       {{"threads", "OK"}, {"file-aio", "OK"}},
       three + "\n\taio threads;\n\tdirectio 50m;"},
      {"static with threads only", 1, 9, {{"threads", "OK"}}, three + "\n\tdirectio 50m;"},
  };
  for (const auto& c : cases) {
    // A new root for each case keeps one case's feature file from reaching the next.
    testsupport::TempRoot root;
    sockets::SET_INFO_INT("EnableNginx", 1);
    FakeFeatures(root, c.features);
    NginxStructs::NginxSingleMainConf site;
    site.Type = c.type;
    site.OptimizeForLargeFiles = c.optimize;
    EXPECT_EQ(Optimize(site), c.want) << c.name;
  }
}

}  // namespace
}  // namespace LargeFiles
