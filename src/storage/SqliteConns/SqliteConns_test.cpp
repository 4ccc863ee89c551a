#include "storage/SqliteConns/SqliteConns.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/futils/root.h"
#include "support/support.h"

namespace SqliteConns {
namespace {

class SqliteConnsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root_("/home/zelmar/SQLITE")); }
  void TearDown() override { dbpool::CloseAll(); }

  static struct stat Stat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  testsupport::TempRoot root_;
};

TEST_F(SqliteConnsTest, DatabaseFilesAreBornPrivateToWwwData) {
  const std::string certs = root_("/home/zelmar/SQLITE/certificates.db");
  ASSERT_TRUE(CertifcatesConnectRW());
  const passwd* www = ::getpwnam("www-data");
  const auto st = Stat(certs);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  if (::geteuid() == 0 && www != nullptr) {
    EXPECT_EQ(st.st_uid, www->pw_uid);
    EXPECT_EQ(st.st_gid, www->pw_gid);
  }
  // A reader that makes the file makes it the same way.
  const std::string identity = root_("/home/zelmar/SQLITE/identity.db");
  ASSERT_TRUE(IdentityConnectRO());
  EXPECT_EQ(Stat(identity).st_mode & 07777, 0660u);
}

TEST_F(SqliteConnsTest, WriterNarrowsAWideExistingFile) {
  const std::string path = root_("/home/zelmar/SQLITE/syslogrules.db");
  testsupport::WriteFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  ASSERT_TRUE(SyslogRulesRW());
  EXPECT_EQ(Stat(path).st_mode & 07777, 0660u);
}

TEST_F(SqliteConnsTest, NamesWithSlashes) {
  // connectRW takes a name with "/" as the path itself ...
  const std::string own = root_("/elsewhere.db");
  auto rw = connectRW(own);
  ASSERT_TRUE(rw);
  EXPECT_EQ((*rw)->file(), own);
  // ... connectRO always puts the database directory in front.
  std::filesystem::create_directories(root_("/home/zelmar/SQLITE/sub"));
  auto ro = connectRO("sub/x.db");
  ASSERT_TRUE(ro);
  EXPECT_EQ((*ro)->file(), root_("/home/zelmar/SQLITE/sub/x.db"));
}

TEST_F(SqliteConnsTest, RefreshDropsNginxHandles) {
  auto ro = NginxConnectRO();
  auto rw = NginxConnectRW();
  ASSERT_TRUE(ro && rw);
  EXPECT_EQ((*ro)->file(), root_("/home/zelmar/SQLITE/nginx.db"));
  RefreshNginxRO();
  EXPECT_NE(*NginxConnectRO(), *ro);
  EXPECT_EQ(*NginxConnectRW(), *rw);
  auto ro2 = NginxConnectRO();
  RefreshNginxAll();
  EXPECT_NE(*NginxConnectRO(), *ro2);
  EXPECT_NE(*NginxConnectRW(), *rw);
  // Dropped handles still answer during their grace.
  EXPECT_TRUE((*rw)->Exec("SELECT 1"));
}

}  // namespace
}  // namespace SqliteConns
