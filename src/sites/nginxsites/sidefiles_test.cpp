// WriteSideFiles on a real tree: where each file goes, when it is left as it
// is, and whom it belongs to afterwards.
#include "sites/nginxsites/sidefiles.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/log/log.h"
#include "support/support.h"

namespace nginxsites {
namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A name with a leading "/" lands under the root, outside the tree; one
// without, below the tree. Both get their directories made.
TEST(SideFiles, RelativeNamesGoBelowTheTreeAbsoluteOnesUnderTheRoot) {
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::TempRoot root;
  const std::string tree = root("/etc/nginx-temp/builder");
  WriteSideFiles(tree, {{"maps.d/UserAgents.3.map", "map {}\n"},
                        {"/etc/nginx/lua/bdtect.3.lua", "return\n", 0600}});
  EXPECT_EQ(testsupport::ReadFile(tree + "/maps.d/UserAgents.3.map"), "map {}\n");
  EXPECT_EQ(testsupport::ReadFile(root("/etc/nginx/lua/bdtect.3.lua")), "return\n");
  EXPECT_EQ(StatOf(root("/etc/nginx/lua/bdtect.3.lua")).st_mode & 07777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(tree + "/etc/nginx/lua/bdtect.3.lua"));

  WriteSideFiles(tree, {NamedText::Removal("/etc/nginx/lua/bdtect.3.lua"),
                        NamedText::Removal("maps.d/UserAgents.3.map")});
  EXPECT_FALSE(std::filesystem::exists(root("/etc/nginx/lua/bdtect.3.lua")));
  EXPECT_FALSE(std::filesystem::exists(tree + "/maps.d/UserAgents.3.map"));
}

// if_changed leaves a file with the same text and mode alone (same inode),
// and still rewrites one whose text or mode differs; without it, the file
// is replaced every time.
TEST(SideFiles, IfChangedRewritesOnlyADifferentFile) {
  ASSERT_TRUE(rplog::Setup(false));
  testsupport::TempRoot root;
  const std::string tree = root("/etc/nginx");
  const std::string path = tree + "/maps.d/00_lua.map";
  NamedText lua("maps.d/00_lua.map", "lua_package_path x;");
  lua.if_changed = true;
  WriteSideFiles(tree, {lua});
  const ino_t first = StatOf(path).st_ino;

  WriteSideFiles(tree, {lua});
  EXPECT_EQ(StatOf(path).st_ino, first) << "same text: kept";

  lua.mode = 0640;
  WriteSideFiles(tree, {lua});
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u) << "other mode: rewritten";

  lua.text = "lua_package_path y;";
  WriteSideFiles(tree, {lua});
  EXPECT_EQ(testsupport::ReadFile(path), "lua_package_path y;");

  const ino_t before = StatOf(path).st_ino;
  lua.if_changed = false;
  WriteSideFiles(tree, {lua});
  EXPECT_NE(StatOf(path).st_ino, before) << "without if_changed: replaced";
}

// The owner and group are given after the write, also to a file that was
// already there with the same text; a file without them stays the writer's.
TEST(SideFiles, OwnerAndGroupAreGivenAfterTheWrite) {
  ASSERT_TRUE(rplog::Setup(false));
  const passwd* www = ::getpwnam("www-data");
  if (www == nullptr) GTEST_SKIP() << "no www-data user here";
  testsupport::TempRoot root;
  const std::string tree = root("/etc/nginx");
  testsupport::WriteFile(tree + "/maps.d/lua.shared.5.map", "lua_shared_dict LuaCache5 10m;");
  NamedText dict("maps.d/lua.shared.5.map", "lua_shared_dict LuaCache5 10m;");
  dict.owner = "www-data";
  dict.group = "www-data";
  dict.if_changed = true;
  WriteSideFiles(tree, {dict, {"lua/reputation.5.lua", "return\n"}});
  const struct stat st = StatOf(tree + "/maps.d/lua.shared.5.map");
  EXPECT_EQ(st.st_uid, www->pw_uid);
  EXPECT_EQ(st.st_gid, www->pw_gid);
  EXPECT_EQ(StatOf(tree + "/lua/reputation.5.lua").st_uid, ::geteuid());
}

}  // namespace
}  // namespace nginxsites
