#include "core/futils/nofollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/futils/files.h"
#include "support/support.h"

namespace futils {
namespace {

namespace fs = std::filesystem;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A tree that another user may write: "<root>/home/nginx/a/b" holding
// "f", and root's own files elsewhere that a planted link points at.
class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t_("/home/nginx/a/b"));
    testsupport::WriteFile(t_("/home/nginx/a/b/f"), "theirs");
    fs::create_directories(t_("/root/secret/b"));
    testsupport::WriteFile(t_("/root/secret/b/f"), "root's");
    testsupport::WriteFile(t_("/root/secret/f"), "root's");
    ::chmod(t_("/root/secret/f").c_str(), 0600);
  }
  // Hands the directory to another user, as the main build hands
  // /home/nginx to www-data; or, without one, opens it to everyone.
  void GiveAway(const std::string& dir) {
    if (const passwd* pw = ::getpwnam("www-data"); pw != nullptr) {
      ASSERT_EQ(::lchown(dir.c_str(), pw->pw_uid, pw->pw_gid), 0);
    } else {
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
  }
  void ExpectRootsFilesUntouched() {
    EXPECT_EQ(testsupport::ReadFile(t_("/root/secret/f")), "root's");
    EXPECT_EQ(testsupport::ReadFile(t_("/root/secret/b/f")), "root's");
    const struct stat st = Lstat(t_("/root/secret/f"));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Lstat(t_("/root/secret")).st_uid, 0u);
  }

  testsupport::TempRoot t_;
};

// A link planted at each step of a path in a directory that another user
// may write stops every operation there; root's files stay as they were.
TEST_F(NoFollowTest, LinkAtAnyStepIsRefused) {
  GiveAway(t_("/home/nginx"));
  GiveAway(t_("/home/nginx/a"));
  GiveAway(t_("/home/nginx/a/b"));
  const uid_t nobody = 65534;
  const struct {
    const char* name;
    std::function<Result<>(const std::string&)> op;
  } ops[] = {
      {"remove", [](const std::string& p) { return RemoveNoFollow(p); }},
      {"remove tree", [](const std::string& p) { return RemoveTreeNoFollow(p); }},
      {"chown", [&](const std::string& p) { return ChownNoFollow(p, nobody, nobody); }},
      {"chmod", [](const std::string& p) { return ChmodNoFollow(p, 0777); }},
      {"open",
       [](const std::string& p) -> Result<> {
         auto d = SafeDir::Open(p);
         if (!d) return d.error();
         auto entries = d->List();
         if (!entries) return entries.error();
         for (const auto& e : *entries) {
           if (auto r = d->RemoveTree(e.name); !r) return r;
         }
         return {};
       }},
  };
  // Each place replaced by a link to root's directory; the path acted on
  // goes through it.
  const struct {
    const char* place;
    const char* path;
  } plants[] = {
      {"/home/nginx/a", "/home/nginx/a/b/f"},
      {"/home/nginx/a/b", "/home/nginx/a/b/f"},
      {"/home/nginx/a", "/home/nginx/a/b"},
  };
  for (const auto& plant : plants) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + " through " + plant.place);
      const std::string place = t_(plant.place);
      const std::string aside = place + ".real";
      fs::rename(place, aside);
      fs::create_symlink(t_("/root/secret"), place);
      auto r = op.op(t_(plant.path));
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsLinkRefused(r.error())) << r.error().text();
      EXPECT_NE(r.error().text().find(place + " is a link"), std::string::npos) << r.error().text();
      ExpectRootsFilesUntouched();
      fs::remove(place);
      fs::rename(aside, place);
    }
  }
  // Untouched tree: the same operations work.
  EXPECT_TRUE(ChmodNoFollow(t_("/home/nginx/a/b/f"), 0640));
  EXPECT_EQ(Lstat(t_("/home/nginx/a/b/f")).st_mode & 07777, 0640u);
  EXPECT_TRUE(ChownNoFollow(t_("/home/nginx/a/b/f"), nobody, nobody));
  EXPECT_EQ(Lstat(t_("/home/nginx/a/b/f")).st_uid, nobody);
  EXPECT_TRUE(RemoveTreeNoFollow(t_("/home/nginx/a")));
  EXPECT_FALSE(fs::exists(t_("/home/nginx/a")));
}

// The last component is acted on itself: a link there is removed or
// re-owned as a link, its target never touched; a hard link to root's file
// is refused where others may write.
TEST_F(NoFollowTest, LastComponentIsNeverFollowed) {
  GiveAway(t_("/home/nginx/a"));
  const std::string link = t_("/home/nginx/a/link");
  fs::create_symlink(t_("/root/secret/f"), link);
  auto chmod = ChmodNoFollow(link, 0666);
  ASSERT_FALSE(chmod);
  EXPECT_TRUE(IsLinkRefused(chmod.error()));
  EXPECT_TRUE(ChownNoFollow(link, 65534, 65534));
  EXPECT_EQ(Lstat(link).st_uid, 65534u);
  const std::string dirlink = t_("/home/nginx/a/dirlink");
  fs::create_symlink(t_("/root/secret"), dirlink);
  EXPECT_TRUE(RemoveTreeNoFollow(dirlink));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dirlink)));
  EXPECT_TRUE(RemoveNoFollow(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  ExpectRootsFilesUntouched();

  const std::string hard = t_("/home/nginx/a/hard");
  ASSERT_EQ(::link(t_("/root/secret/f").c_str(), hard.c_str()), 0);
  for (auto r : {ChmodNoFollow(hard, 0666), ChownNoFollow(hard, 65534, 65534)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsLinkRefused(r.error())) << r.error().text();
  }
  ExpectRootsFilesUntouched();
}

// Links that only root can have put (in directories of root's that no one
// else may write) are followed, absolute or relative, ".." included.
TEST_F(NoFollowTest, RootsOwnLinksAreFollowed) {
  fs::create_symlink(t_("/root/secret"), t_("/home/abs"));
  fs::create_symlink("../root/secret/b", t_("/home/rel"));
  auto d = SafeDir::Open(t_("/home/abs/b"));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->path(), t_("/root/secret/b"));
  EXPECT_TRUE(d->trusted());
  auto entries = d->List();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f");
  auto rel = SafeDir::Open(t_("/home/rel/../b/"));
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(rel->path(), t_("/root/secret/b"));
  // A file on the way is no directory; a missing one is an error too.
  for (const char* bad : {"/root/secret/f/x", "/root/nothing/x"}) {
    auto r = SafeDir::Open(t_(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(IsLinkRefused(r.error()));
  }
}

// Another user can nest directories without end; the walks stop at a
// bound instead of exhausting the stack or the descriptors.
TEST_F(NoFollowTest, TreesDeeperThanTheBoundAreNotWalked) {
  std::string deep = t_("/home/nginx/deep");
  fs::create_directories(deep);
  const int fd = ::open(deep.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int at = fd;
  for (int i = 0; i < kMaxTreeDepth + 5; ++i) {
    ASSERT_EQ(::mkdirat(at, "d", 0755), 0);
    const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY);
    if (at != fd) ::close(at);
    at = next;
  }
  ::close(at);
  ::close(fd);
  auto r = RemoveTreeNoFollow(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("levels"), std::string::npos) << r.error().text();
}

TEST_F(NoFollowTest, ResolvedPathsAndTheirTree) {
  fs::create_symlink(t_("/root/secret"), t_("/home/nginx/out"));
  fs::create_symlink("a", t_("/home/nginx/in"));
  fs::create_symlink(t_("/nowhere"), t_("/home/nginx/dangling"));
  const std::string home = t_("/home/nginx");
  const struct {
    const char* path;
    const char* resolved;  // under the root; "" when unresolvable
    bool below;
  } cases[] = {
      {"/home/nginx/a/b", "/home/nginx/a/b", true},
      {"/home/nginx/a/new/x", "/home/nginx/a/new/x", true},
      {"/home/nginx/in/b", "/home/nginx/a/b", true},
      {"/home/nginx/out/data", "/root/secret/data", false},
      {"/home/nginx/out/../a", "/root/a", false},
      {"/home/nginx/new/../../x", "/home/x", false},
      {"/home/nginx", "/home/nginx", false},
      {"/home/nginx/dangling/x", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string want = *c.resolved == '\0' ? "" : t_(c.resolved);
    EXPECT_EQ(ResolvedPath(t_(c.path)), want);
    EXPECT_EQ(ResolvesBelow(t_(c.path), home), c.below);
  }
}

}  // namespace
}  // namespace futils
