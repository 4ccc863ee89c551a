/*
 * Checks the log search against real files and real programs, so ripgrep, grep, tail and tac have
 * to be installed. A case builds a SearchRoot, a temporary root with the directories the search
 * expects, and compares the arguments or lines that come back. Loops over true and false run once
 * with the appliance's ripgrep and once with the platform's. The trace file shows which command
 * ran, and the count of temporary files shows that a search cleans up after itself.
 */
#include "logs/grep/grep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "core/futils/exec.h"
#include "core/futils/execargv.h"
#include "core/futils/root.h"
#include "support/support.h"

namespace grep {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A root with a log file and, when asked, the appliance's ripgrep (a copy of
// the system's); without it the search takes the platform's ripgrep.
struct SearchRoot {
  testsupport::TempRoot root;
  // Built from `root`, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string log = root("/var/log/nginx/realtime/3.log");

  explicit SearchRoot(bool ripgrep) {
    fs::create_directories(root("/var/log/nginx/realtime"));
    fs::create_directories(root("/root"));
    if (ripgrep) {
      fs::create_directories(root("/usr/share/zelmar-core/bin"));
      fs::copy_file("/usr/bin/rg", root("/usr/share/zelmar-core/bin/rg"));
      // Without the execute bit the copy can run only if the search sets the mode itself; the
      // arguments test reads 0755 back afterwards.
      chmod(root("/usr/share/zelmar-core/bin/rg").c_str(), 0600);
    }
  }
  void Write(const std::string& content) const { testsupport::WriteFile(log, content); }
  std::string Trace() const { return testsupport::ReadFile(root("/root/Search.patthern")); }
  // No temporary file may be left behind.
  std::size_t TempFiles() const {
    std::size_t n = 0;
    // No directory means no temporary file was made; the iterator below would throw on it.
    if (!fs::exists(root("/home/zelmar/tmp"))) return 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(root("/home/zelmar/tmp"))) ++n;
    return n;
  }
};

TEST(GrepCMD, BuildsTheArgumentsOfEachProgram) {
  {
    SearchRoot t(true);
    const std::string rg = t.root("/usr/share/zelmar-core/bin/rg");
    const Lines base = {
        "--binary", "--ignore-case", "--line-buffered", "--colors", "match:none", "-N", "-e"};
    auto form = [&](bool gz, const std::string& pattern, const std::string& path) {
      Lines l = {rg};
      if (gz) l.push_back("--search-zip");
      l.insert(l.end(), base.begin(), base.end());
      l.push_back(pattern);
      l.push_back(path);
      return l;
    };
    EXPECT_EQ(GrepCMD("/l/a.log", "status*404"), form(false, "status.*?404", "/l/a.log"));
    EXPECT_EQ(GrepCMD("/l/a.log", "a*b.*?c"), form(false, "a*b.*?c", "/l/a.log"));
    EXPECT_EQ(GrepCMD("/l/a.log.gz", "x*"), form(true, "x.*?", "/l/a.log.gz"));
    struct stat st {};
    ASSERT_EQ(stat(rg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  {
    // A fresh install: the platform's ripgrep, found on the program path.
    SearchRoot t(false);
    const std::string rg = futils::FindProgram("rg");
    ASSERT_FALSE(rg.empty()) << "ripgrep is not installed";
    const Lines got = GrepCMD("/l/a.log", "status*404");
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), rg);
    EXPECT_EQ(got[got.size() - 2], "status.*?404");
  }
  {
    // Without any ripgrep.
    EXPECT_EQ(GrepForm("/l/a.log", "status*404"),
              (Lines{futils::FindProgram("grep"), "--binary-file=text", "-Ei", "-e", "status.*404",
                     "--", "/l/a.log"}));
    EXPECT_EQ(GrepForm("/l/a.log", "a*b.*?c"),
              (Lines{futils::FindProgram("grep"), "--binary-file=text", "-Ei", "-e", "a*b.*?c",
                     "--", "/l/a.log"}));
    EXPECT_EQ(GrepForm("/l/a.log.gz", "--file=/etc/shadow"),
              (Lines{futils::FindProgram("zgrep"), "--binary-file=text", "-Ei", "-e",
                     "--file=/etc/shadow", "--", "/l/a.log.gz"}));
  }
}

TEST(GrepTail, ShortOrNoPatternGivesTheLastLinesNewestFirst) {
  SearchRoot t(true);
  t.Write("l1\nl2\nl3\nl4\nl5\n");
  // "l5" would match one line, yet the last three come back: below three characters the pattern is
  // not used at all. "  NONE " shows that blanks are cut before the word is compared.
  for (const char* pattern : {"", "NONE", "  NONE ", "l5", " x "}) {
    EXPECT_EQ(GrepTail(t.log, pattern, 3), (Lines{"l5", "l4", "l3", ""})) << pattern;
  }
  // Without a pattern 0 is not replaced by 500: tail prints nothing, and only the final empty line
  // is left.
  EXPECT_EQ(GrepTail(t.log, "", 0), (Lines{""}));
  EXPECT_EQ(t.TempFiles(), 0u);
}

TEST(GrepTail, MatchesComeNewestFirstWithAFinalEmptyLine) {
  for (bool ripgrep : {true, false}) {
    SearchRoot t(ripgrep);
    t.Write("a match\nother\nB MATCH\nnoise\nc match\n");
    EXPECT_EQ(GrepTail(t.log, "match", 10), (Lines{"c match", "B MATCH", "a match", ""}))
        << ripgrep;
    EXPECT_EQ(GrepTail(t.log, "match", 2), (Lines{"c match", "B MATCH", ""})) << ripgrep;
    // The search ends with status 1 here, which must not show up in the answer.
    EXPECT_EQ(GrepTail(t.log, "nowhere", 2), (Lines{""})) << ripgrep;
    EXPECT_EQ(t.TempFiles(), 0u);
  }
}

// The console joins its filters with "*": every program reads it as any
// text, never as a repetition.
TEST(GrepTail, StarMatchesAnyTextWhateverTheProgram) {
  const std::string log =
      "{\"status\":\"404\",\"uri\":\"/a\",\"http_method\":\"POST\"}\n"
      "{\"status\":\"404\",\"uri\":\"/b\",\"http_method\":\"GET\"}\n"
      "{\"status\":\"200\",\"uri\":\"/c\",\"http_method\":\"POST\"}\n"
      "{\"status\":\"404\",\"uri\":\"/d\",\"http_method\":\"POST\"}\n";
  // Read as a plain regex, "*" would only repeat the quote before it, and the "uri" field between
  // the two filters would keep each line from matching. With "*" as any text, /a and /d match; /b
  // is a GET and /c a 200.
  const std::string pattern = "\"status\":\"404\"*\"http_method\":\"POST\"";
  const Lines want = {"{\"status\":\"404\",\"uri\":\"/d\",\"http_method\":\"POST\"}",
                      "{\"status\":\"404\",\"uri\":\"/a\",\"http_method\":\"POST\"}", ""};
  for (bool appliance : {true, false}) {
    SearchRoot t(appliance);
    t.Write(log);
    EXPECT_EQ(GrepTail(t.log, pattern, 0), want) << appliance;
  }
  SearchRoot t(false);
  t.Write(log);
  // The grep form is run directly, since GrepTail takes the platform's ripgrep when it finds one.
  // Its output is still in log order, so /a comes before /d.
  const futils::ExecResult grep = futils::ExecArgv(GrepForm(t.log, pattern));
  ASSERT_TRUE(grep.ok()) << grep.output;
  EXPECT_EQ(grep.output,
            "{\"status\":\"404\",\"uri\":\"/a\",\"http_method\":\"POST\"}\n"
            "{\"status\":\"404\",\"uri\":\"/d\",\"http_method\":\"POST\"}\n");
}

TEST(GrepTail, CountZeroWithAPatternGivesTheLast500Matches) {
  SearchRoot t(false);
  std::string log;
  for (int i = 0; i < 600; ++i) log += "hit " + std::to_string(i) + "\n";
  t.Write(log);
  const Lines lines = GrepTail(t.log, "hit", 0);
  ASSERT_EQ(lines.size(), 501u);
  EXPECT_EQ(lines.front(), "hit 599");
  EXPECT_EQ(lines[499], "hit 100");
}

// Outside text reaches the program as one argument, never as an option or
// through a shell.
TEST(GrepTail, PatternStaysOneArgumentAndNeverAnOption) {
  for (bool ripgrep : {true, false}) {
    SearchRoot t(ripgrep);
    const std::string pwned = t.root("/pwned");
    t.Write("plain\n--file=/etc/shadow\nsay \"hi there\"; x\n");
    EXPECT_EQ(GrepTail(t.log, "--file=/etc/shadow", 5), (Lines{"--file=/etc/shadow", ""}))
        << ripgrep;
    EXPECT_EQ(GrepTail(t.log, "\"hi there\";", 5), (Lines{"say \"hi there\"; x", ""})) << ripgrep;
    // In a shell, the quote with ";" or the "$(...)" could run touch and create the file; as one
    // argument it is just a pattern that matches nothing.
    const std::string injected = "x'; touch " + pwned + "; echo '$(touch " + pwned + ")";
    EXPECT_EQ(GrepTail(t.log, injected, 5), (Lines{""})) << ripgrep;
    EXPECT_FALSE(fs::exists(pwned));
    EXPECT_NE(t.Trace().find(" " + injected + " "), std::string::npos) << t.Trace();
    EXPECT_TRUE(t.Trace().ends_with(".tmp")) << t.Trace();
  }
}

TEST(GrepTail, SearchesCompressedLogs) {
  for (bool ripgrep : {true, false}) {
    SearchRoot t(ripgrep);
    const std::string gz = t.root("/var/log/nginx/old.log.gz");
    gzFile f = gzopen(gz.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::string content = "one hit\ntwo\nthree hit\n";
    gzwrite(f, content.data(), static_cast<unsigned>(content.size()));
    // Closing writes out what zlib still buffers; before it the archive is not complete.
    gzclose(f);
    EXPECT_EQ(GrepTail(gz, "hit", 10), (Lines{"three hit", "one hit", ""})) << ripgrep;
    // Only the ripgrep form has this option, so both rounds went through ripgrep and not zgrep.
    EXPECT_NE(t.Trace().find("--search-zip"), std::string::npos) << t.Trace();
  }
}

TEST(GrepTail, MissingLogGivesTailsMessage) {
  SearchRoot t(false);
  // The empty pattern takes the plain road, where tail's error text lands in the temporary file
  // and comes back as lines.
  const Lines lines = GrepTail(t.root("/var/log/none.log"), "", 10);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("cannot open"), std::string::npos) << lines[0];
}

TEST(TailFile, KeepsTheFileWhenTailFails) {
  SearchRoot t(false);
  t.Write("1\n2\n3\n");
  ASSERT_TRUE(tailFile(t.log, 2));
  EXPECT_EQ(testsupport::ReadFile(t.log), "2\n3\n");
  // The output goes to a temporary file, so the attempt does not create the missing log, and that
  // file is deleted on failure too.
  const auto failed = tailFile(t.root("/missing"), 2);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("exit status 1"), std::string::npos);
  EXPECT_FALSE(fs::exists(t.root("/missing")));
  EXPECT_EQ(t.TempFiles(), 0u);
}

}  // namespace
}  // namespace grep
