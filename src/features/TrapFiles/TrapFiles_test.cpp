/*
 * Checks the text that Build gives for a site with ID 5 and whether the trap script lands on disk.
 * Each test passes a map of paths and active flags through Built, which writes the side files
 * under a temporary root and returns the section text. That text is compared as a whole, so order,
 * line breaks and the count are all pinned.
 */
#include "features/TrapFiles/TrapFiles.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <string>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "support/sections.h"
#include "support/support.h"

namespace TrapFiles {
namespace {

// Must stay equal to the dashed line in TrapFiles.cpp, here built as "# " and 68 dashes.
const std::string kDashes = "# " + std::string(68, '-');

std::string Untagged(std::string text) {
  // The tag carries a source line number, so without this replacement an edit higher up in
  // TrapFiles.cpp would break the comparisons.
  static const re2::RE2 kTag(R"(TrapFiles\.cpp\[TrapFiles\.Build:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

class TrapFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    std::filesystem::create_directories(root_("/etc/nginx/lua"));
  }
  // The 5 in the name is the site ID that Built sets; change both together.
  std::string Script() const { return root_("/etc/nginx/lua/trap_json_5.lua"); }
  // Takes the operator and pattern together, as in "= /admin.php", and gives the three lines of
  // one location without a final line break.
  std::string Loc(const std::string& head) const {
    return "\tlocation " + head + " {\n\t\taccess_by_lua_file  " + Script() + ";\n\t}";
  }
  static std::string Built(std::int64_t enabled, std::map<std::string, std::int64_t> list) {
    NginxStructs::NginxSingleMainConf s;
    s.ID = 5;
    s.TrapFilesEnabled = enabled;
    s.TrapFilesList = std::move(list);
    return Untagged(testsupport::Written({}, Build(s)));
  }
  std::string Log() const {
    // Flushing first makes sure the lines logged so far are in the file before it is read.
    rplog::Flush();
    return testsupport::ReadFile(root_("/var/log/reverse-proxy.log"));
  }
  testsupport::TempRoot root_;
};

TEST_F(TrapFilesTest, OffGivesACommentAndWritesNoScript) {
  // The entry is active, so only the site's switch can explain the missing location.
  EXPECT_EQ(Built(0, {{"/a.php", 1}}), "#\tTAG Trap files disabled");
  EXPECT_FALSE(std::filesystem::exists(Script()));
}

TEST_F(TrapFilesTest, FormsGiveLocationsSortedByPath) {
  const struct {
    const char* name;
    std::map<std::string, std::int64_t> list;
    std::string locations;
    int count;
  } cases[] = {
      {"empty list", {}, "", 0},
      {"only inactive", {{"/a.php", 0}}, "", 0},
      {"plain path trimmed", {{"  /admin.php \t", 1}}, Loc("= /admin.php"), 1},
      {"regex:", {{"regex:\\.env$", 1}}, Loc("~ \\.env$"), 1},
      {"regex/", {{"regex/backup", 1}}, Loc("~ /backup"), 1},
      {"regex /", {{"regex /backup", 1}}, Loc("~ /backup"), 1},
      {"pattern with braces is quoted", {{"regex:^/a{2}$", 1}}, Loc("~ \"^/a{2}$\""), 1},
      // Sorted by the trimmed path, not by the stored key.
      {"two, sorted", {{"/z.php", 1}, {" /b.php", 1}}, Loc("= /b.php") + "\n" + Loc("= /z.php"), 2},
  };
  for (const auto& c : cases) {
    // With no location the text between the header and the closing dashes is one empty line, which
    // is what the two cases with count 0 expect.
    EXPECT_EQ(Built(1, c.list), kDashes + "\n#\tTrap files " + std::to_string(c.count) +
                                    " files TAG\n" + c.locations + "\n" + kDashes)
        << c.name;
  }
  EXPECT_TRUE(std::filesystem::exists(Script()));
}

// What would end the location or add directives is left out with a comment
// and a warning, and not counted; the other entries stay.
TEST_F(TrapFilesTest, UnsafeOrRepeatedPathsAreLeftOut) {
  const std::string plain =
      "a plain path is \"/\" and characters other than blanks, ; { } \" ' # \\";
  const struct {
    const char* name;
    std::string path;
    std::string why;
  } cases[] = {
      {"the probe", "/a;} location / { return 200; }", plain},
      {"no leading slash", "admin.php", plain},
      {"quote", "/a'b", plain},
      {"comment sign", "/a#b", plain},
      {"blank inside", "/a b", plain},
      {"quote in a pattern", "regex:^/a\"", "value holds \""},
      {"blank in a pattern", "regex:^/a b", "value holds white space or a control character"},
      {"empty pattern", "regex:", "value is empty"},
  };
  // The accepted "regex/ok" beside each refused path shows that one bad entry does not cost the
  // others.
  for (const auto& c : cases) {
    const std::string text = Built(1, {{c.path, 1}, {"regex/ok", 1}});
    const std::string& shown = c.path;
    // Comments for refused entries keep their sorted place. "/a b" comes before "regex/ok", but
    // "regex:" comes after it because ":" (0x3A) sorts behind "/" (0x2F).
    EXPECT_EQ(text,
              kDashes + "\n#\tTrap files 1 files TAG\n" +
                  (c.path < "regex/ok"
                       ? "#\ttrap path left out: " + c.why + " [" + shown + "]\n" + Loc("~ /ok")
                       : Loc("~ /ok") + "\n#\ttrap path left out: " + c.why + " [" + shown + "]") +
                  "\n" + kDashes)
        << c.name;
  }
  EXPECT_NE(Log().find("trap path of site 5 left out: a plain path is"), std::string::npos);
  // nginx refuses a location written twice: the second is left out.
  EXPECT_EQ(Built(1, {{"regex /ok", 1}, {"regex/ok", 1}}),
            kDashes + "\n#\tTrap files 1 files TAG\n" + Loc("~ /ok") +
                "\n#\ttrap path left out: the same location is already written [regex/ok]\n" +
                kDashes);
}

}  // namespace
}  // namespace TrapFiles
