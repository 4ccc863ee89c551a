#include "control/nginxtools/treestate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using testsupport::WriteFile;

// Every change that nginx would read differently is seen, however soon
// after the reading it happens; an untouched tree reads the same.
TEST(TreeState, SeesEveryChangeSinceTheReading) {
  struct Case {
    const char* name;
    std::function<void(const testsupport::TempRoot&)> change;
    bool unchanged;
  };
  const Case cases[] = {
      {"nothing", [](const auto&) {}, true},
      {"a read only", [](const auto& t) { (void)testsupport::ReadFile(t("/nginx/nginx.conf")); },
       true},
      {"rewritten in place, same length",
       [](const auto& t) { WriteFile(t("/nginx/reverse.d/0-1.conf"), "server { listen 82; }\n"); },
       false},
      {"a file added below",
       [](const auto& t) { WriteFile(t("/nginx/reverse.d/deep/0-2.conf"), ""); }, false},
      {"a file removed", [](const auto& t) { fs::remove(t("/nginx/maps.d/a.map")); }, false},
      {"a link pointed elsewhere",
       [](const auto& t) {
         fs::remove(t("/nginx/modules.conf"));
         fs::create_symlink(t("/other.conf"), t("/nginx/modules.conf"));
       },
       false},
      {"the linked file changed", [](const auto& t) { WriteFile(t("/modules.conf"), "#\n"); },
       false},
      {"a mode changed", [](const auto& t) { ::chmod(t("/nginx/maps.d/a.map").c_str(), 0600); },
       false},
      {"the extra file changed", [](const auto& t) { WriteFile(t("/bin/nginx"), "#!/bin/true\n"); },
       false},
      {"the tree removed", [](const auto& t) { fs::remove_all(t("/nginx")); }, false},
      // A build's journal keeps the files it replaced in a store at the top
      // of the tree, and drops it once the build's test passed.
      {"the journal store dropped",
       [](const auto& t) { fs::remove_all(t("/nginx/.journal-1.abcdef")); }, true},
      {"another journal store made",
       [](const auto& t) { WriteFile(t("/nginx/.journal-2.ghijkl/1"), "old\n"); }, true},
      {"a hidden file added", [](const auto& t) { WriteFile(t("/nginx/.other.conf"), ""); }, false},
      {"a journal store's name below the top",
       [](const auto& t) { WriteFile(t("/nginx/maps.d/.journal-3.mnopqr/b.map"), ""); }, false},
  };
  for (const Case& c : cases) {
    testsupport::TempRoot t;
    WriteFile(t("/nginx/nginx.conf"), "include reverse.d/*.conf;\n");
    WriteFile(t("/nginx/reverse.d/0-1.conf"), "server { listen 81; }\n");
    WriteFile(t("/nginx/maps.d/a.map"), "map $a $b {}\n");
    WriteFile(t("/modules.conf"), "");
    WriteFile(t("/other.conf"), "");
    WriteFile(t("/bin/nginx"), "#!/bin/sh\n");
    fs::create_symlink(t("/modules.conf"), t("/nginx/modules.conf"));
    WriteFile(t("/nginx/.journal-1.abcdef/0"), "old\n");
    const TreeState before = TreeState::Of(t("/nginx"), {t("/bin/nginx")});
    ASSERT_EQ(before.size(), 7u) << c.name;
    c.change(t);
    EXPECT_EQ(before.Unchanged(), c.unchanged) << c.name;
  }
}

TEST(TreeState, AMissingTreeNeverReadsUnchanged) {
  testsupport::TempRoot t;
  EXPECT_FALSE(TreeState::Of(t("/none"), {}).Unchanged());
}

}  // namespace
}  // namespace nginxtools
