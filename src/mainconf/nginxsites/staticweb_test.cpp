// The web directory a static site may take, and the uploaded archives that
// may reach it: hostile members are refused before anything is written.
#include "mainconf/nginxsites/staticweb.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/files.h"
#include "mainconf/nginxsites/staticzip_test.h"
#include "support/support.h"

namespace nginxsites {
namespace {

namespace fs = std::filesystem;
using statictest::MakeZip;
using statictest::Member;

// Each row pairs a path with its verdict, and a refusal must also carry one fixed text, so the
// message does not tell which rule struck. The near misses matter most: "/var/wwwdata" starts with
// the letters of the allowed "/var/www" but is its sibling, so a plain text prefix test would let
// it through.
TEST(CheckWebDirectoryTest, RefusesSystemTreesAndPathsNotInNormalForm) {
  testsupport::TempRoot root;
  const struct {
    const char* name;
    const char* dir;
    bool allowed;
  } cases[] = {
      {"default", "/home/www/site1", true},
      {"var_www", "/var/www/html", true},
      {"srv", "/srv/sites/a", true},
      {"etc", "/etc", false},
      {"below_etc", "/etc/nginx/html", false},
      {"slash", "/", false},
      {"relative", "home/www/x", false},
      {"dotdot", "/home/www/../../etc", false},
      {"dot", "/home/www/./x", false},
      {"double_slash", "/home//www", false},
      {"trailing_slash", "/home/www/site1/", false},
      {"var", "/var", false},
      {"var_lib", "/var/lib/mysql", false},
      {"var_www_lookalike", "/var/wwwdata", false},
      {"lib64", "/lib64/x", false},
      {"lib_tree", "/libexec", false},
      {"usr", "/usr/share/zelmar-core", false},
      {"root_home", "/root/site", false},
      {"proc", "/proc/self", false},
      {"sys", "/sys/kernel", false},
      {"dev", "/dev/shm/x", false},
      {"run", "/run/site", false},
      {"boot", "/boot", false},
      {"bin", "/bin", false},
      {"sbin", "/sbin/x", false},
      {"appliance", "/home/zelmar/tmp", false},
      {"variable", "/home/www/$host", false},
      {"line_break", "/home/www/a\nb", false},
      {"quote", "/home/www/a'b", false},
  };
  for (const auto& c : cases) {
    auto r = CheckWebDirectory(c.dir);
    // EXPECT rather than ASSERT, so that one wrong verdict still lets the remaining rows run.
    EXPECT_EQ(bool(r), c.allowed) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), "web directory not allowed") << c.name;
    }
  }
}

// A path that looks fine as text can lead into a refused tree through a link, so the verdict has
// to rest on where the existing part of the path really ends.
TEST(CheckWebDirectoryTest, FollowsLinksOfTheExistingPart) {
  testsupport::TempRoot root;
  fs::create_directories(root("/home/www"));
  fs::create_directories(root("/etc/secret"));
  // This link resolves to a path that starts with the temporary root, yet it must count as "/etc"
  // all the same.
  fs::create_directory_symlink(root("/etc"), root("/home/www/inroot"));
  fs::create_directory_symlink("/etc", root("/home/www/host"));
  fs::create_directories(root("/srv/real"));
  fs::create_directory_symlink(root("/srv/real"), root("/home/www/fine"));
  // A link to a system tree, inside and outside the root, and a directory
  // still to be made below such a link.
  EXPECT_FALSE(CheckWebDirectory("/home/www/inroot"));
  EXPECT_FALSE(CheckWebDirectory("/home/www/inroot/secret"));
  EXPECT_FALSE(CheckWebDirectory("/home/www/inroot/new/site"));
  EXPECT_FALSE(CheckWebDirectory("/home/www/host"));
  // A link as such is no reason to refuse: this one ends below /srv.
  EXPECT_TRUE(CheckWebDirectory("/home/www/fine"));
  // Only /home/www exists here; the three missing directories must not turn the verdict.
  EXPECT_TRUE(CheckWebDirectory("/home/www/not/yet/made"));
}

class WebArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(web_);
    // Called before the test body, so whatever this call puts on disk is already there when
    // OutsideWeb takes its first listing.
    futils::TEMPDIR();
  }
  // Unpacks the archive made of `members` into the web directory of site 5.
  futils::Result<> Unpack(const std::vector<Member>& members) {
    NginxStructs::NginxSingleMainConf site;
    site.ID = 5;
    const std::string zip = MakeZip(members);
    site.WebContent = futils::Base64Encode(zip);
    // The size is that of the decoded archive, not of the base64 text: a zip of 3000 bytes gives
    // 4000 characters in WebContent and 3000 here.
    site.WebContentSize = static_cast<std::int64_t>(zip.size());
    // The hostile cases delete web_ after each round, so it has to be made again.
    fs::create_directories(web_);
    return UnpackWebContent(site, web_);
  }
  // Every entry of the root, web directory excepted.
  std::vector<std::string> OutsideWeb() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      const std::string p = e.path().string();
      // With position 0, rfind can match only at the start of the path, which makes this a "starts
      // with" test.
      if (p.rfind(web_, 0) != 0) out.push_back(p);
    }
    return out;
  }

  testsupport::TempRoot root_;
  // Uses root_, which must stay declared above it: members are initialised in the order of their
  // declaration.
  std::string web_ = root_("/home/www/5");
};

// Two of the cases put a good member before the bad one. An unpacker that checked each member just
// before writing it would leave ok.html behind, and the check for an empty directory would catch
// that.
TEST_F(WebArchiveTest, HostileMembersAreRefusedBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    std::vector<Member> members;
    const char* error;
  } cases[] = {
      {"parent",
       {Member::File("ok.html", "ok"), Member::File("../evil", "x")},
       "Illegal file path: ../evil"},
      {"parent_inside", {Member::File("a/../../evil", "x")}, "Illegal file path: a/../../evil"},
      {"absolute", {Member::File("/abs/evil", "x")}, "Illegal file path: /abs/evil"},
      {"symlink",
       {Member::File("ok.html", "ok"), Member::Link("passwd", "/etc/passwd")},
       "Link member refused: passwd"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case. The listing holds names only, so it shows files added or removed
    // outside web_, not changed contents.
    const auto before = OutsideWeb();
    auto r = Unpack(c.members);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(fs::is_empty(web_)) << c.name << ": nothing unpacked, not even good members";
    EXPECT_EQ(OutsideWeb(), before) << c.name;
    fs::remove_all(web_);
  }
}

// Blanks and "!" lie outside the base64 alphabet. Only the failure is asked for, not its wording.
TEST_F(WebArchiveTest, NotAZipFails) {
  NginxStructs::NginxSingleMainConf site;
  site.WebContent = "this is not base64 at all!";
  site.WebContentSize = 100;
  fs::create_directories(web_);
  EXPECT_FALSE(UnpackWebContent(site, web_));
}

// Mode 06755 is setuid and setgid (06000) on top of 0755; the first two must be gone after
// unpacking while the execute bits stay.
TEST_F(WebArchiveTest, UnpacksFilesWithoutSpecialBitsAndRemovesTheTemporaryCopy) {
  auto r = Unpack({Member::Dir("tools/"), Member::File("tools/run.sh", "#!/bin/sh\n", 06755),
                   Member::File("index.html", "<p>hi</p>", 0644)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(testsupport::ReadFile(web_ + "/index.html"), "<p>hi</p>");
  struct stat st {};
  ASSERT_EQ(::stat((web_ + "/tools/run.sh").c_str(), &st), 0);
  // st_mode also holds the file type; the mask 07777 leaves the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The decoded archive lives only for the unpacking.
  for (const auto& e : fs::recursive_directory_iterator(futils::TEMPDIR())) {
    EXPECT_EQ(e.path().filename().string().rfind("webcontent-", 0), std::string::npos) << e.path();
  }
}

// Ten itself is not enough: with 40 characters of content, a size of 10 is refused and 11 is
// taken.
TEST(HasWebContentTest, BothSizesMustPassTen) {
  NginxStructs::NginxSingleMainConf site;
  site.WebContent = std::string(40, 'A');
  site.WebContentSize = 10;
  EXPECT_FALSE(HasWebContent(site));
  site.WebContentSize = 11;
  EXPECT_TRUE(HasWebContent(site));
  // The size is still 11 here, so the four characters of content alone decide.
  site.WebContent = "AAAA";
  EXPECT_FALSE(HasWebContent(site));
}

}  // namespace
}  // namespace nginxsites
