#include "control/nginxtools/nginxdirs.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "support/support.h"

namespace nginxtools {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(NginxMadeDirs, ReadsThePathDirectivesOfTheMainFileAndOfWhatItIncludes) {
  testsupport::TempRoot t;
  WriteFile(t("/etc/nginx/caches.conf"),
            "proxy_cache_path " + t("/cache/main") + " keys_zone=main:1m levels=1:2;\n");
  WriteFile(t("/etc/nginx/caches.d/7.conf"),
            "\tproxy_cache_path \"" + t("/cache/site 7") + "\" keys_zone=s7:1m;\n");
  WriteFile(t("/etc/nginx/reverse.d/0-7.conf"), "server {\n\tlisten 80;\n}\n");
  // A pipe that nobody writes is not waited for.
  ASSERT_EQ(::mkfifo(t("/etc/nginx/held.conf").c_str(), 0600), 0);
  const std::vector<std::string> lines = {
      "user www-data;",
      "http {",
      "\tclient_body_temp_path " + t("/home/nginx/body") + " 1 2;",
      "\tproxy_temp_path " + t("/var/lib/nginx/proxy") + ";",
      "#\tscgi_temp_path " + t("/commented") + ";",
      "\tfastcgi_cache_path " + t("/home/nginx/fastcgi_cache") + " levels=1:2;",
      "\tproxy_cache_use_stale updating;",
      "\tinclude caches.conf;",
      "\tinclude " + t("/etc/nginx/caches.d/*.conf") + ";",
      "\tinclude " + t("/etc/nginx/reverse.d/*.conf") + ";",
      "\tinclude " + t("/etc/nginx/missing.d/*.conf") + ";",
      "\tinclude held.conf;",
      "}",
  };
  std::string conf;
  for (const auto& line : lines) conf += line + "\n";
  WriteFile(t("/etc/nginx/nginx.conf"), conf);
  const std::vector<std::string> want = {t("/cache/main"), t("/cache/site 7"),
                                         t("/home/nginx/body"), t("/home/nginx/fastcgi_cache"),
                                         t("/var/lib/nginx/proxy")};
  EXPECT_EQ(NginxMadeDirs(t("/etc/nginx/nginx.conf")), want);
  EXPECT_TRUE(NginxMadeDirs(t("/etc/nginx/none.conf")).empty());
}

// What www-data may have put where nginx makes a directory, in a directory
// of its own; root's directory is what a link points to.
class MakeRealDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    const passwd* pw = ::getpwnam("www-data");
    ASSERT_NE(pw, nullptr) << "the web server's user is missing";
    www_ = pw->pw_uid;
    fs::create_directories(t_("/root-only"));
    ::chmod(t_("/root-only").c_str(), 0700);
    WriteFile(t_("/root-only/secret"), "root's");
    fs::create_directories(t_("/home/nginx"));
    ASSERT_EQ(::chown(t_("/home/nginx").c_str(), www_, www_), 0);
  }
  std::string Logged() {
    rplog::Flush();
    return ReadFile(t_("/var/log/reverse-proxy.log"));
  }
  // Entries of `dir` whose name starts with `stem`.
  static std::vector<std::string> Named(const std::string& dir, const std::string& stem) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(stem, 0) == 0) out.push_back(name);
    }
    return out;
  }

  testsupport::TempRoot t_;
  uid_t www_ = 0;
};

TEST_F(MakeRealDirTest, MovesAsideWhatStandsInTheWayInADirectoryOthersMayWrite) {
  struct Case {
    const char* name;
    const char* plant;  // entry below /home/nginx: "link" to root's directory or "file"
    const char* path;   // the directory nginx is to make, below the root
  };
  const Case cases[] = {
      {"link as the directory itself", "link", "/home/nginx/body"},
      {"file as the directory itself", "file", "/home/nginx/body"},
      {"link on the way", "link", "/home/nginx/body/main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string planted = t_("/home/nginx/body");
    if (std::string(c.plant) == "link") {
      fs::create_symlink(t_("/root-only"), planted);
    } else {
      WriteFile(planted, "www-data's");
    }
    const std::size_t before = Logged().size();

    ASSERT_TRUE(MakeRealDir(t_(c.path)));
    struct stat st {};
    ASSERT_EQ(::lstat(t_(c.path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    const auto aside = Named(t_("/home/nginx"), "body.moved-");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::is_symlink(t_("/home/nginx/" + aside[0])), std::string(c.plant) == "link");
    const std::string logged = Logged().substr(before);
    EXPECT_NE(logged.find(planted + " was "), std::string::npos) << logged;
    EXPECT_NE(logged.find("moved aside to " + aside[0]), std::string::npos) << logged;
    // Root's directory is as it was.
    ASSERT_EQ(::lstat(t_("/root-only").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(Named(t_("/root-only"), ""), std::vector<std::string>{"secret"});

    fs::remove_all(planted);
    fs::remove(t_("/home/nginx/" + aside[0]));
  }
}

TEST_F(MakeRealDirTest, LeavesRootsOwnLinksRealDirectoriesAndMissingPaths) {
  // Root's link in a directory only root may write: its own choice.
  fs::create_directories(t_("/var/lib"));
  fs::create_symlink(t_("/root-only"), t_("/var/lib/nginx"));
  EXPECT_TRUE(MakeRealDir(t_("/var/lib/nginx/proxy")));
  EXPECT_TRUE(fs::is_symlink(t_("/var/lib/nginx")));
  EXPECT_FALSE(fs::exists(t_("/root-only/proxy")));  // nginx makes the last one

  fs::create_directories(t_("/home/nginx/body"));
  WriteFile(t_("/home/nginx/body/kept"), "buffer");
  EXPECT_TRUE(MakeRealDir(t_("/home/nginx/body")));
  EXPECT_EQ(ReadFile(t_("/home/nginx/body/kept")), "buffer");

  EXPECT_TRUE(MakeRealDir(t_("/home/nginx/none/deeper")));
  EXPECT_FALSE(fs::exists(t_("/home/nginx/none")));
  EXPECT_EQ(Named(t_("/home/nginx"), "").size(), 1u);

  EXPECT_FALSE(MakeRealDir("relative/path"));
  EXPECT_FALSE(MakeRealDir(t_("/home/nginx/../nginx/body")));
}

}  // namespace
}  // namespace nginxtools
