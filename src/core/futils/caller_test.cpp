/*
 * Checks the caller tag on fixed inputs and on live calls, then two file helpers. The table feeds
 * CallerTag hand-written paths and function texts, so the parsing is tested without depending on
 * the compiler's own wording. The live tests go through GetCalleRuntime and its per-thread cache,
 * including a call made after that cache is destroyed.
 */
#include "core/futils/caller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/futils/files.h"
#include "support/support.h"

namespace futils {
namespace {

TEST(CallerTag, NamesFileFunctionAndLine) {
  // Must end in a slash, as the cases append to it directly. The first directory is dropped as the
  // area: "mainconf/GlobalConfigs/build.cpp" gives the package "GlobalConfigs".
  const std::string src = RP_SOURCE_DIR;
  struct Case {
    const char* name;
    std::string file;
    const char* function;
    unsigned line;
    const char* want;
  };
  const Case cases[] = {
      {"free function", src + "mainconf/GlobalConfigs/build.cpp", "bool GlobalConfigs::Build(bool)",
       7, "build.cpp[GlobalConfigs.Build:7]"},
      {"nested package", src + "sites/nginx/NginxStructs/f.cpp", "void NginxStructs::F()", 3,
       "f.cpp[nginx/NginxStructs.F:3]"},
      {"member function", src + "core/sockets/tempcache.cpp",
       "void sockets::Cache::Set(std::string_view, std::any)", 40,
       "tempcache.cpp[sockets.Cache.Set:40]"},
      {"helper in unnamed namespace", src + "core/sockets/settings.cpp",
       "void sockets::{anonymous}::RefuseKey(std::string_view)", 9,
       "settings.cpp[sockets.RefuseKey:9]"},
      {"lambda", src + "mainconf/GlobalConfigs/build.cpp",
       "GlobalConfigs::Build(bool)::<lambda(int)>", 12, "build.cpp[GlobalConfigs.Build.func1:12]"},
      {"template", src + "core/futils/x.cpp",
       "std::vector<std::basic_string<char> > futils::Split(T) [with T = int]", 5,
       "x.cpp[futils.Split:5]"},
      {"entry point", src + "main.cpp", "int main(int, char**)", 3, "main.cpp[main.main:3]"},
      {"unknown position", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallerTag(c.file, c.function, c.line), c.want) << c.name;
  }
}

TEST(CallerTag, TagsTheCallingFunction) {
  const std::string tag = GetCalleRuntime();
  // Has to stay directly below the tagged call, or the subtraction names the wrong line.
  const int line = __LINE__ - 1;
  EXPECT_EQ(tag, "caller_test.cpp[futils.CallerTag_TagsTheCallingFunction_Test.TestBody:" +
                     std::to_string(line) + "]");
}

TEST(CallerTag, AllNamesItsOwnPositionWhereverCalled) {
  const std::string a = GetCalleRuntimeAll();
  const std::string b = [] { return GetCalleRuntimeAll(); }();
  EXPECT_EQ(a, b);
  EXPECT_NE(a.find("caller.cpp[futils.GetCalleRuntimeAll:"), std::string::npos) << a;
}

TEST(CallerTag, StillTaggedAfterTheThreadsCacheIsGone) {
  // A thread_local made before the first tag is destroyed after the tag
  // cache, and its destructor logs.
  struct Late {
    std::string* out;
    ~Late() { *out = GetCalleRuntime(); }
  };
  std::string tag;
  std::thread([&tag] {
    // Constructed before the cache, so destroyed after it: thread_locals go in reverse order.
    thread_local Late late{&tag};
    (void)late;
    (void)GetCalleRuntime();
  }).join();
  EXPECT_TRUE(tag.starts_with("caller_test.cpp[")) << tag;
}

TEST(FileExists, CountsLinksAndIgnoresBlanks) {
  testsupport::TempRoot root;
  const std::string dangling = root("/dangling");
  // The target does not exist, so only a check that looks at the link itself finds it.
  ASSERT_EQ(::symlink("/nonexistent/target", dangling.c_str()), 0);
  EXPECT_TRUE(FileExists("  /etc/hosts \n"));
  EXPECT_TRUE(FileExists(dangling));
  EXPECT_FALSE(FileExists(root("/missing")));
  // The leading blank is kept here, unlike in FileExists, so no such file is found.
  EXPECT_EQ(FileGetContents(" /etc/hosts"), "");
}

}  // namespace
}  // namespace futils
