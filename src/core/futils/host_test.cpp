/*
 * Runs the host functions against real kernel state: actual tmpfs mounts, a scratch /etc, a
 * listening unix socket and a stub hostname program. Tests that mount first move the process into
 * a private mount namespace, which needs the privilege to do so; without it they record a failure
 * and return. Paths otherwise live under a temporary root. The namespace is not left again, so
 * later tests in the same process stay in it.
 */
#include "core/futils/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "support/support.h"

namespace futils {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Moves this test process into a mount namespace of its own, with every
// mount private, so that nothing done here reaches the host.
bool PrivateMounts() {
  // The new namespace must come before the remount below: in the old one, that call would change
  // the propagation of the host's own mounts.
  if (::unshare(CLONE_NEWNS) != 0) {
    ADD_FAILURE() << "unshare(CLONE_NEWNS): " << std::strerror(errno);
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ADD_FAILURE() << "making mounts private: " << std::strerror(errno);
    return false;
  }
  return true;
}

TEST(TmpfsMounts, MountMeasureAndUnmount) {
  testsupport::TempRoot root;
  if (!PrivateMounts()) return;
  // The second name holds a blank, a quote and a command substitution, to exercise both the
  // escaping in the mount table and the shell quoting in DisMount.
  for (const std::string& dir : {root("/cache/site1"), root("/cache/it's a $(touch x) dir")}) {
    fs::create_directories(dir + "/inner");
    ASSERT_TRUE(MountTMPFS(dir, 512)) << dir;
    EXPECT_TRUE(IsPartitionTmpfs(dir));
    EXPECT_FALSE(IsPartitionTmpfs(dir + "/"));
    // Created again because the fresh mount hides the directory made before it. It lies on tmpfs
    // but is no mount point, so the next check must be false.
    fs::create_directories(dir + "/inner");
    EXPECT_FALSE(IsPartitionTmpfs(dir + "/inner"));
    // 512 MiB is 512 * 1024 = 524288 KiB, the unit in which the kernel lists it.
    EXPECT_THAT(ReadFile("/proc/self/mounts"), HasSubstr("size=524288k"));
    EXPECT_EQ(MountTMPFSCurSize(dir), 512);
    EXPECT_TRUE(DisMount(dir)) << dir;
    EXPECT_FALSE(IsPartitionTmpfs(dir));
    EXPECT_EQ(MountTMPFSCurSize(dir), 0);
  }
  // A file named x would mean that the shell had run the $(touch x) in the directory name.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(IsPartitionTmpfs(root("/cache")));
  EXPECT_FALSE(MountTMPFS(root("/missing"), 16));
  // Already unmounted in the loop, so umount has nothing to detach and fails.
  EXPECT_FALSE(DisMount(root("/cache/site1")));

  // 1.5 MiB rounds up to 2, a size in other units gives 0.
  fs::create_directories(root("/odd"));
  // Mounted directly, since MountTMPFS takes whole MiB only and could not produce 1.5.
  ASSERT_EQ(::mount("tmpfs", root("/odd").c_str(), "tmpfs", 0, "size=1536k"), 0);
  EXPECT_EQ(MountTMPFSCurSize(root("/odd")), 2);
  EXPECT_TRUE(DisMount(root("/odd")));
}

// A stand-in for the host-name program, found through the program dirs.
class HostnameProgram {
 public:
  // Points the program search at a directory of the test's own for the lifetime of this object;
  // the destructor removes the variable so that later tests find the real programs.
  explicit HostnameProgram(const testsupport::TempRoot& root) : dir_(root("/bin-stub")) {
    fs::create_directories(dir_);
    ::setenv("REVERSE_PROXY_PROGRAM_DIRS", dir_.c_str(), 1);
  }
  ~HostnameProgram() { ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS"); }
  void Script(const std::string& body) {
    const std::string path = dir_ + "/hostname";
    // The stub exits with 9 unless its first argument is -f, so a call without that flag shows up
    // as a failure.
    WriteFile(path, "#!/bin/sh\n[ \"$1\" = -f ] || exit 9\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
  }

 private:
  std::string dir_;
};

// Writes both the settings file, whose existence GetHostnameFqdn checks first, and the in-process
// entry under the "SET:" key.
void SetHostnameSetting(const std::string& value) {
  WriteFile(sockets::SettingsFilePath("myhostname"), value);
  sockets::SetTemp("SET:myhostname", value);
}

TEST(Hostname, FqdnFromSettingOrProgram) {
  testsupport::TempRoot root;
  HostnameProgram program(root);
  struct Case {
    const char* name;
    const char* script;
    const char* value;  // empty: an error
    const char* error;
  } cases[] = {
      {"newline_removed", "echo host.example.com", "host.example.com", ""},
      {"no_newline_kept_whole", "printf host", "host", ""},
      {"empty_output", "true", "", "error when GetHostnameFqdn: empty output"},
      {"failure", "exit 1", "", "error when GetHostnameFqdn: exit status 1"},
  };
  // No setting has been written yet, so each case is answered by the stub program.
  for (const auto& c : cases) {
    program.Script(c.script);
    auto r = GetHostnameFqdn();
    if (*c.value != '\0') {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.value) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }

  program.Script("echo from-program");
  // The setting, written where the settings store keeps it in this process
  // only, so that no server copy outlives the test.
  SetHostnameSetting("ab");
  // "ab" has two characters, below the minimum of three, so the program still answers although the
  // settings file exists.
  EXPECT_EQ(GetHostnameFqdn().value(), "from-program");
  SetHostnameSetting("abc.example");
  EXPECT_EQ(GetHostnameFqdn().value(), "abc.example");
  EXPECT_FALSE(CurrentHostname().empty());
}

TEST(TimeZone, FromTimezoneFileOrLocaltimeLink) {
  if (!PrivateMounts()) return;
  // A scratch /etc for this process only.
  ASSERT_EQ(::mount("tmpfs", "/etc", "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    const char* timezone;   // nullptr: no /etc/timezone
    const char* localtime;  // link target; nullptr: a plain file
    const char* zone;
  } cases[] = {
      {"link_absolute", nullptr, "/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"link_relative", nullptr, "../usr/share/zoneinfo/America/New_York", "America/New_York"},
      {"plain_file", nullptr, nullptr, "UTC"},
      {"timezone_file", "Asia/Tokyo\n", "/usr/share/zoneinfo/Europe/Paris", "Asia/Tokyo"},
      {"unknown_name", "Not/AZone", "/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
      {"unknown_link", nullptr, "/usr/share/zoneinfo/Nowhere/Else", "UTC"},
  };
  for (const auto& c : cases) {
    // Both files go before each case so that nothing from the previous one decides the answer;
    // removing a missing file is no error.
    fs::remove("/etc/timezone");
    fs::remove("/etc/localtime");
    if (c.timezone != nullptr) WriteFile("/etc/timezone", c.timezone);
    if (c.localtime != nullptr) {
      fs::create_symlink(c.localtime, "/etc/localtime");
    } else {
      // A regular file has no link target to read, so its content plays no part and the result is
      // "UTC".
      WriteFile("/etc/localtime", "TZif");
    }
    EXPECT_EQ(GetTimeZone(), c.zone) << c.name;
  }
}

TEST(UnixSocket, AnswersOnlyWhileServed) {
  testsupport::TempRoot root;
  const std::string path = root("/s.sock");
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path stays terminated as long as it is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  // The server never calls accept: a place in the listen backlog is enough for the connection to
  // succeed.
  EXPECT_TRUE(UnixSocketCheck(path));
  ::close(server);
  // Closing the server leaves the socket file behind, so the next check shows that the answer
  // depends on a listener and not on the file.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(UnixSocketCheck(path));
  EXPECT_FALSE(UnixSocketCheck(root("/none.sock")));
  EXPECT_GE(LoadAvg1min(), 0.0);
}

}  // namespace
}  // namespace futils
