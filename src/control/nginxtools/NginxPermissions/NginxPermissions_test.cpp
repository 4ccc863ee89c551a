/*
 * Runs Permissions on a temporary root and checks the resulting owners, modes and contents. The
 * test body is passed through twice: the first pass starts this same binary under unshare with an
 * environment variable set, and the second finds the variable, mounts the copied /etc and does the
 * real checks. The first pass then judges the child by its result and output. Unsharing, mounting
 * and changing owners need root rights.
 */
#include "control/nginxtools/NginxPermissions/NginxPermissions.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/futils/exec.h"
#include "core/userssb/userssb.h"
#include "support/support.h"

namespace NginxPermissions {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// lstat reports a symlink itself, not its target. A missing path or an unnamed uid yields text
// that shows up in the failed comparison.
std::string Owner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "(missing)";
  const passwd* pw = ::getpwuid(st.st_uid);
  return pw == nullptr ? std::to_string(st.st_uid) : pw->pw_name;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // Drops the file type bits. If lstat fails, the zeroed struct gives 0, which equals none of the
  // expected modes.
  return st.st_mode & 07777;
}

// Permissions creates the user "nginx": it runs only inside a private mount
// namespace where a copy of /etc stands in for the host's.
TEST(Permissions, PreparesDirectoriesFilesAndOwners) {
  if (std::getenv("RP_PERMISSIONS_PRIVATE_ETC") == nullptr) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink adds no terminator, hence the byte kept free in the call above.
    self[n] = '\0';
    ::setenv("RP_PERMISSIONS_PRIVATE_ETC", "1", 1);
    // The child has to inherit the variable set above; without it, it would take this branch again
    // and start yet another child.
    const futils::RunOutcome run = futils::RunProcess(
        {.argv = {"/usr/bin/unshare", "-m", "--propagation", "private", self,
                  "--gtest_filter=Permissions.PreparesDirectoriesFilesAndOwners"},
         .timeout = std::chrono::seconds(120),
         .fixed_env = false});
    ::unsetenv("RP_PERMISSIONS_PRIVATE_ETC");
    EXPECT_TRUE(run.ok()) << run.output;
    // A filter that matches no test can still exit with success, so the output must show that one
    // test really passed.
    EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
    // Also requires that the host had no such user before the test.
    EXPECT_EQ(userssb::UserExists("nginx"), false) << "the host's users were changed";
    return;
  }
  testsupport::TempRoot etc_copy;
  const std::string etc = etc_copy("/etc");
  fs::create_directories(etc);
  ASSERT_EQ(std::system(("cp -a /etc/. " + etc + "/").c_str()), 0);
  // From here on, account changes under /etc land in the copy.
  ASSERT_EQ(::mount(etc.c_str(), "/etc", nullptr, MS_BIND | MS_REC, nullptr), 0);

  testsupport::TempRoot root;
  fs::create_directories(root("/etc/nginx"));
  fs::create_directories(root("/var/log/nginx"));
  ::chmod(root("/var/log/nginx").c_str(), 0700);
  WriteFile(root("/etc/nginx/nginx.conf"), "events {}\n");
  // Four cases in order: a commented directive, a different directive, an indented one with extra
  // spaces that must match, and a valid one that must not be reached.
  WriteFile(root("/etc/nginx/pagespeed.conf"),
            "# pagespeed FileCachePath /nowhere;\n"
            "pagespeed on;\n"
            "  pagespeed   FileCachePath " +
                root("/home/nginx/BigCache/pagespeed") +
                ";\n"
                "pagespeed FileCachePath " +
                root("/second") + ";\n");
  // btmp starts with a wider mode and a non-root owner, so the checks below prove that both were
  // changed.
  WriteFile(root("/var/log/btmp"), "");
  ::chmod(root("/var/log/btmp").c_str(), 0664);
  ::chown(root("/var/log/btmp").c_str(), 33, 33);
  // Created beforehand because Permissions changes only the owner of this file.
  WriteFile(root("/var/log/nginx/modsec_audit.log"), "");

  Permissions();

  EXPECT_TRUE(userssb::UserExists("nginx"));
  EXPECT_EQ(Mode(root("/var/log/nginx")), 0755u);
  EXPECT_EQ(Owner(root("/var/log/nginx")), "www-data");
  EXPECT_EQ(Owner(root("/home/nginx/BigCache/pagespeed")), "nginx");
  EXPECT_FALSE(fs::exists(root("/second")));
  for (const char* dir :
       {"/etc/nginx", "/etc/nginx/backends.d", "/etc/nginx/ElasticSearch", "/var/lib/nginx",
        "/var/lib/nginx/proxy", "/etc/nginx-temp/builder/backends.d",
        "/etc/nginx-temp/builder/ElasticSearch", "/etc/nginx-temp/builder/reverse.d",
        "/etc/nginx/reverse.d"}) {
    EXPECT_TRUE(fs::is_directory(root(dir))) << dir;
    EXPECT_EQ(Owner(root(dir)), "www-data") << dir;
  }
  // The existing file keeps its text, while the absent one gets the placeholder.
  EXPECT_EQ(ReadFile(root("/etc/nginx/nginx.conf")), "events {}\n");
  EXPECT_EQ(ReadFile(root("/etc/nginx/ElasticSearch/ElasticSearch.conf")), "# missing");
  EXPECT_EQ(Owner(root("/etc/nginx/nginx.conf")), "www-data");
  EXPECT_EQ(Owner(root("/etc/nginx/ElasticSearch/ElasticSearch.conf")), "www-data");
  EXPECT_EQ(Mode(root("/var/log/btmp")), 0600u);
  EXPECT_EQ(Owner(root("/var/log/btmp")), "root");
  EXPECT_EQ(Owner(root("/var/log/nginx/modsec_audit.log")), "www-data");
}

}  // namespace
}  // namespace NginxPermissions
