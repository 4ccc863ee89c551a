// Archive roots that are mounts: the network share through a stub mount
// program that bind-mounts a directory, and an automount resource. Each test
// runs in a mount namespace of its own.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "LogRotate.h"
#include "core/amount/amount.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/sockets/settings.h"
#include "support/support.h"

namespace LogRotate {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr std::int64_t kNow = 1796285700;  // 2026-12-03 08:15:00 UTC

// Gives each test a private mount namespace, a temporary root and a fixed clock, so that real
// mounts can be made and archive names are predictable.
class MountedRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // Comes before any other set-up, so that no later mount is made in the host's namespace. Where
    // the namespace cannot be entered the test is skipped, and root_ stays null.
    if (!testsupport::EnterPrivateMounts(&why)) GTEST_SKIP() << why;
    root_ = std::make_unique<testsupport::TempRoot>();
    ::setenv("TZ", "UTC", 1);
    futils::SetNowForTest(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    fs::create_directories(R("/var/log/nginx"));
  }
  // GoogleTest calls this after a skipped SetUp too, so it must not touch root_.
  void TearDown() override { futils::ResetNowForTest(); }
  std::string R(const std::string& p) const { return (*root_)(p); }

  // A "mount" that bind-mounts share_ on its target ("-t cifs //srv/x
  // <target> -o ..."), refusing the user "refuse" as a server would.
  void StubShare() {
    const std::string stubs = testsupport::StubHostPrograms(*root_);
    fs::create_directories(share_ = R("/server/logs"));
    // An absolute path, because a bare "mount" in the script could resolve to the stub itself.
    const std::string real = fs::exists("/usr/bin/mount") ? "/usr/bin/mount" : "/bin/mount";
    // In the argument order above, $4 is the target. The refusal is matched on the joined
    // arguments and exits non-zero; otherwise exec makes the real program's exit status the stub's
    // own.
    WriteFile(stubs + "/mount",
              "#!/bin/sh\ncase \"$*\" in *username=refuse*) echo 'mount error(13)'; exit 32;; "
              "esac\nexec " +
                  real + " --bind " + share_ + " \"$4\"\n");
    WriteFile(stubs + "/mount.cifs", "#!/bin/sh\nexit 0\n");
    fs::permissions(stubs + "/mount", fs::perms::owner_all);
    fs::permissions(stubs + "/mount.cifs", fs::perms::owner_all);
    (void)sockets::SET_INFO_INT("BackupSquidLogsUseNas", 1);
    (void)sockets::SET_INFO_STR("BackupZelmarBackNASIpaddr", "nas");
    (void)sockets::SET_INFO_STR("BackupZelmarBackNASFolder", "logs");
    (void)sockets::SET_INFO_STR("BackupZelmarBackNASUser", "admin");
    (void)sockets::SET_INFO_STR("BackupZelmarBackNASPassword", "pw");
    (void)sockets::SET_INFO_STR("BackupSquidLogsNASFolder2", "/arch");
    // An archive of an earlier day still in the local root, and a log to archive.
    old_ = R("/home/logrotate_backup/proxy/2026/12/1/old.gz");
    log_ = R("/var/log/nginx/access.2.log");
    fs::create_directories(fs::path(old_).parent_path());
    // Plain text despite the .gz name: this file is moved, not unpacked, so the tests compare it
    // with ReadFile instead of Zcat.
    WriteFile(old_, "old");
    WriteFile(log_, "request\n");
  }
  std::string Zcat(const std::string& gz) const { return testsupport::Capture("zcat " + gz); }

  std::unique_ptr<testsupport::TempRoot> root_;
  // The directory behind the stub mount. Tests read it directly, so they can see what reached the
  // share after it has been unmounted.
  std::string share_;
  std::string old_;
  std::string log_;
};

TEST_F(MountedRootTest, ArchivesOntoTheShareAndMovesLocalArchivesThere) {
  StubShare();

  SystemLogRotate(log_);
  // The fixed clock gives the path and the name: directory 2026/12/3, then 2026123 for the
  // unpadded date and 8 for the hour. The 2 after "ngix" matches access.2.log.
  EXPECT_EQ(Zcat(share_ + "/arch/proxy/2026/12/3/ngix2-2026123-8.gz"), "request\n");
  EXPECT_EQ(ReadFile(share_ + "/arch/proxy/2026/12/1/old.gz"), "old");
  for (const char* moved :
       {"/arch/proxy/2026/12/1/old.gz", "/arch/proxy/2026/12/3/ngix2-2026123-8.gz"}) {
    EXPECT_EQ(fs::status(share_ + moved).permissions(), fs::perms(0640)) << moved;
  }
  EXPECT_FALSE(fs::exists(old_));
  // The live log is emptied but kept, unlike access.4.log in the automount test, which is removed.
  EXPECT_EQ(fs::file_size(log_), 0u);
  EXPECT_FALSE(amount::isMounted(R("/mnt/BackupSquidLogsUseNas")));
  // The write check leaves its directory and takes its probe away.
  auto fqdn = futils::GetHostnameFqdn();
  // StubShare leaves BackupZelmarBackNASFolder2 unset, so sharedStorageDir puts the host name
  // directly below the share.
  const std::string storage =
      share_ + "/" + (fqdn ? *fqdn : futils::CurrentHostname()) + "/snapshots";
  EXPECT_TRUE(fs::is_directory(storage));
  EXPECT_TRUE(fs::is_empty(storage));
}

TEST_F(MountedRootTest, UnreachableShareLeavesLogAndArchivesInPlace) {
  StubShare();
  (void)sockets::SET_INFO_STR("BackupZelmarBackNASUser", "refuse");

  SystemLogRotate(log_);
  // The log must keep its content when the archive root cannot be mounted, or the request would be
  // lost.
  EXPECT_EQ(ReadFile(log_), "request\n");
  const std::string progress =
      ReadFile(R("/usr/share/zelmar-core/ressources/logs/web/squid.legal.progress"));
  EXPECT_NE(progress.find("\"BackupMaxDaysDir "), std::string::npos) << progress;
  EXPECT_NE(progress.find("Mounting NAS filesystem return error"), std::string::npos) << progress;
  // The share's password is "pw"; the mount error shown to the user must not carry it.
  EXPECT_EQ(progress.find("pw"), std::string::npos) << progress;

  // Called directly to cover its own failure path: the mount is refused, so it returns before
  // walking the local archives.
  MoveToNas();
  EXPECT_EQ(ReadFile(old_), "old");
  // Even the snapshots directory is absent, since MountTONas creates it after a successful mount.
  EXPECT_TRUE(fs::is_empty(share_));
  EXPECT_FALSE(amount::isMounted(R("/mnt/BackupSquidLogsUseNas")));
}

TEST_F(MountedRootTest, AutomountedResourceTakesTheArchive) {
  const std::string resource = R("/automounts/nas1");
  const std::string backing = R("/backing");
  fs::create_directories(resource);
  fs::create_directories(backing);
  // Binding one directory on another makes the resource a real mount point without an automounter.
  // A failure ends the test, as the later checks would mean nothing.
  ASSERT_EQ(::mount(backing.c_str(), resource.c_str(), nullptr, MS_BIND, nullptr), 0);
  (void)sockets::SET_INFO_INT("SquidRotateUseAutomount", 1);
  (void)sockets::SET_INFO_STR("SquidRotateAutomountRes", "nas1");
  (void)sockets::SET_INFO_STR("SquidRotateAutomountFolder", "logs");
  const std::string log = R("/var/log/nginx/access.4.log");
  WriteFile(log, "request\n");

  SystemLogRotate(log);
  // Read through the backing directory, which shows that the archive went onto the mounted
  // resource.
  EXPECT_EQ(Zcat(backing + "/logs/proxy/2026/12/3/ngix4-2026123-8.gz"), "request\n");
  // A file named after the current time, 1796285700, with that number as its content, remains in
  // the folder, whereas MountTONas deletes its probe.
  EXPECT_EQ(ReadFile(backing + "/logs/" + std::to_string(kNow)), std::to_string(kNow));
  EXPECT_FALSE(fs::exists(log));  // moved aside, archived and removed
}

}  // namespace
}  // namespace LogRotate
