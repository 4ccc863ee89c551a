/*
 * Checks the error pages written for a site and the server-block lines that lead to them. The
 * fixture gives each test its own root with an empty parameter table; Store and Console fill the
 * two sources of a page, the administrator's HTML and the console's default. SaveTemplate writes a
 * single page, while Build only returns its pages, so the tests go through Built, which writes
 * them too. Page then reads the result back from the live directory.
 */
#include "features/Templates/Templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/journal.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Params/Params.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Templates {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Has to equal the link TemplatePage searches for byte for byte, since the replacement is a plain
// text search.
constexpr std::string_view kLinkBootstrap =
    "<link href=\"/angular/bootstrap.min.css\" rel=\"stylesheet\">";

// Tests start without style sheets, default pages or stored pages and add just what they need, so
// a missing input is the normal state here.
class TemplatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    std::filesystem::create_directories(root_("/home/zelmar/configs/nginx"));
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    // Created by hand because the root starts empty; Store and the page lookup both go through
    // Params.
    ASSERT_TRUE((*db)->Exec(
        "CREATE TABLE service_parameters (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid "
        "INTEGER, zkey text, zvalue text)"));
  }
  // Runs before root_ is destroyed, so the pooled connections are closed while their files still
  // exist.
  void TearDown() override { dbpool::CloseAll(); }

  // Builds the same key TemplatePage reads, e.g. "error_page.404.12". A failed ASSERT leaves only
  // this helper; the calling test goes on.
  void Store(std::int64_t status, std::int64_t id, const std::string& html) {
    ASSERT_TRUE(Params::SetInfo(fmt::format("error_page.{}.{}", status, id), html, id));
  }
  void Console(const std::string& relative, const std::string& text) {
    WriteFile(root_("/usr/share/zelmar-core/" + relative), text);
  }
  void AllSheets() {
    // The white space around the rule is deliberate: the expected pages hold ".bs{}" alone, as
    // reading the file trims it.
    Console("angular/bootstrap.min.css", "  .bs{}\n");
    Console("angular/font-awesome/css/font-awesome.css", ".fa{}");
    Console("angular/animate.css", ".an{}");
    Console("angular/style.css", ".st{}");
  }
  // Build's lines, its pages written as the site writer would.
  static std::string Built(const NginxStructs::NginxSingleMainConf& site) {
    auto out = Build(site);
    // Build writes no page itself; without this step the checks on page files would find nothing.
    nginxsites::WriteSideFiles(site.BasePath, out.side_files);
    return out.text;
  }
  std::string Page(std::int64_t status, std::int64_t id) {
    return ReadFile(root_(fmt::format("/etc/nginx/templates/error_page.{}.{}.html", status, id)));
  }

  testsupport::TempRoot root_;
};

// The base path points away from the live directory, so a page that followed it would not be found
// by Page. Without codes the list is set but empty, which is not the same as unset.
NginxStructs::NginxSingleMainConf Site(std::int64_t id, std::vector<std::int64_t> codes = {}) {
  NginxStructs::NginxSingleMainConf s;
  s.ID = id;
  s.BasePath = "/somewhere/else";
  s.TemplatesValidErrorCodes = std::move(codes);
  return s;
}

TEST_F(TemplatesTest, PageComesFromStoredHtmlOrDefault) {
  AllSheets();
  Console("404.html", "default 404");
  struct Case {
    const char* name;
    std::string stored;
    std::string want;
  };
  const std::string bootstrap_twice =
      "<html>" + std::string(kLinkBootstrap) + "<p>x</p>" + std::string(kLinkBootstrap);
  // The first two rows sit on either side of the limit: fewer than 10 bytes count as no page, so 9
  // give the console's default and 10 are kept. The link to angular.css.php has no sheet of its
  // own and vanishes, which leaves three style elements for four links.
  const Case cases[] = {
      {"nine bytes take the default", "123456789", "default 404"},
      {"ten bytes are used", "1234567890", "1234567890"},
      {"no link and no marker stays unchanged", "<html><body>Sorry</body></html>",
       "<html><body>Sorry</body></html>"},
      {"sheet inlined at every link", bootstrap_twice,
       "<html><style type=\"text/css\">.bs{}</style><p>x</p><style "
       "type=\"text/css\">.bs{}</style>"},
      {"every link replaced by its sheet",
       "<head><link href=\"/angular.css.php\" rel=\"stylesheet\">"
       "<link href=\"/angular/font-awesome/css/font-awesome.css\" rel=\"stylesheet\">"
       "<link href=\"/angular/animate.css\" rel=\"stylesheet\">"
       "<link href=\"/angular/style.css\" rel=\"stylesheet\"></head>",
       "<head><style type=\"text/css\">.fa{}</style><style type=\"text/css\">.an{}</style>"
       "<style type=\"text/css\">.st{}</style></head>"},
  };
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each case (101 to 105), so that no page or parameter of an earlier case can
    // make a later one pass.
    ++id;
    Store(404, id, c.stored);
    const std::string path = SaveTemplate(404, Site(id));
    EXPECT_EQ(path, root_(fmt::format("/etc/nginx/templates/error_page.404.{}.html", id)));
    EXPECT_EQ(Page(404, id), c.want);
  }
}

TEST_F(TemplatesTest, DefaultMarkerGetsTheDefaultLook) {
  Console("503.html", "<head><!-- TPL_IS_DEFAULT ---></head><body class=\"gray-bg\"></body>");
  SaveTemplate(503, Site(4));
  const std::string page = Page(503, 4);
  EXPECT_EQ(page.find("TPL_IS_DEFAULT"), std::string::npos);
  // A search from the end limited to position 0 tests for a prefix: the style must stand exactly
  // where the marker stood.
  ASSERT_EQ(page.rfind("<head><style type=\"text/css\">", 0), 0u) << page;
  EXPECT_NE(page.find("</style></head><body class=\"gray-bg\">"), std::string::npos) << page;
  // Samples of the built-in look, not the whole sheet, so that small changes to the style do not
  // break the test.
  for (const char* rule : {"Helvetica Neue", "14px", ".middle-box{max-width:400px",
                           "padding-top:40px", ".fadeInDown", ".font-bold{font-weight:600"}) {
    EXPECT_NE(page.find(rule), std::string::npos) << rule;
  }
}

TEST_F(TemplatesTest, MissingInputsStillWriteThePage) {
  // No style sheets: the element stays, empty.
  Store(400, 5, "<p>bad</p>" + std::string(kLinkBootstrap));
  SaveTemplate(400, Site(5));
  EXPECT_EQ(Page(400, 5), "<p>bad</p><style type=\"text/css\"></style>");

  // Neither a stored nor a default page: an empty file all the same.
  const std::string path = SaveTemplate(418, Site(5));
  // ASSERT, because file_size throws on a missing file.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST_F(TemplatesTest, RewrittenPageIsReadableByNginx) {
  Store(500, 6, "<p>server error</p>");
  const std::string path = root_("/etc/nginx/templates/error_page.500.6.html");
  // The old page differs in text, so it must be written again, and its mode 0600 shows whether the
  // new one takes over old permissions. nginx's workers need the 0644.
  WriteFile(path, "old");
  ::chmod(path.c_str(), 0600);
  SaveTemplate(500, Site(6));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_EQ(ReadFile(path), "<p>server error</p>");
}

// Each build of a site saves its pages again: one already as it should be
// stays untouched (same file, no change for the build's journal).
TEST_F(TemplatesTest, UnchangedPageIsLeftAsItIs) {
  Store(502, 7, "<p>bad gateway</p>");
  const std::string path = SaveTemplate(502, Site(7));
  // A changed page is put in place as a new file, so the inode number tells a rewrite from a page
  // left alone even where the text would not.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto first = inode();
  {
    // Opened after the first save, so only what the saves below change can appear in it.
    futils::WriteJournal journal(root_("/etc/nginx"));
    SaveTemplate(502, Site(7));
    EXPECT_EQ(inode(), first);
    EXPECT_TRUE(journal.Changed().empty());

    Store(502, 7, "<p>bad gateway, again</p>");
    SaveTemplate(502, Site(7));
    EXPECT_EQ(ReadFile(path), "<p>bad gateway, again</p>");
    EXPECT_NE(inode(), first);
    // One entry for two saves: the unchanged one left no trace.
    EXPECT_EQ(journal.Changed(), std::vector<std::string>{path});
  }
}

// The plain page location of site 12 at `path`, `extra` lines at its end.
std::string PageLocation(const std::string& path, const std::string& dir,
                         const std::string& extra = "") {
  // $status stays as text, since nginx fills it in for each request: a 502 looks for
  // /error_page.502.12.html. The lines must keep the order in which Build writes them.
  return "\tlocation = " + path + " {\n\t\troot " + dir +
         ";\n\t\tallow all;\n\t\tinternal;\n\t\ttry_files /error_page.$status.12.html =404;\n" +
         extra + "\t}\n";
}

TEST_F(TemplatesTest, BuildGivesOneInternalLocationForAllStatuses) {
  Store(404, 12, "<p>not here</p>");
  const std::string dir = root_("/etc/nginx/templates");
  EXPECT_EQ(Built(Site(12, {404, 502})), "\terror_page 404 502 /error_page.12.html;\n" +
                                             PageLocation("/error_page.12.html", dir));
  EXPECT_EQ(Page(404, 12), "<p>not here</p>");
  // 502 has neither a stored nor a default page, yet its file must exist, or try_files would fall
  // through to 404.
  EXPECT_TRUE(std::filesystem::exists(dir + "/error_page.502.12.html"));
}

// With the site's WAF on, a request that went through the site's phases
// reaches its page through a named location (its own method and URI, for
// the one audit report), and one nginx refused while reading it through
// the plain location, where ModSecurity is off.
TEST_F(TemplatesTest, WafSiteRoutesPagesByWhetherTheRequestReachedTheWaf) {
  auto site = Site(12, {404, 502});
  const std::string plain = Built(site);
  // The named route needs three things at once: ModSecurity available, the site's module flag and
  // the site's own switch. They are turned on in steps, and the text must stay equal to the plain
  // one until the last.
  testsupport::WafOn();
  site.ModuleModSecurity = true;
  EXPECT_EQ(Built(site), plain);  // the site's WAF is off
  site.EnableModSecurity = 1;
  const std::string dir = root_("/etc/nginx/templates");
  // Between the two SecAction rules stand a backslash and an "n", not a line break; nginx turns
  // them into one when it reads the quoted value. RelevantOnly is the audit mode for a
  // ModSecurityDebug of 5 or less, which this test leaves unset.
  EXPECT_EQ(Built(site),
            "\terror_page 404 502 $error_page_route;\n"
            "\tset $error_page_route @error_page_waf;\n" +
                PageLocation("/error_page.html", dir, "\t\tmodsecurity off;\n") +
                "\tlocation @error_page_waf {\n"
                "\t\tallow all;\n"
                "\t\tdefault_type text/html;\n"
                "\t\terror_log syslog:server=unix:" +
                root_("/run/nginx/syslog.sock") +
                ",tag=nginxerror,nohostname crit;\n"
                "\t\tmodsecurity_rules 'SecAction "
                "\"id:399990,phase:1,pass,nolog,ctl:auditEngine=Off\"\\n"
                "SecAction \"id:399991,phase:2,pass,nolog,ctl:auditEngine=RelevantOnly\"';\n"
                "\t\tcontent_by_lua_block {\n"
                "\t\t\tlocal page = io.open(\"" +
                dir +
                "\" .. \"/error_page.\" .. ngx.status .. \".12.html\")\n"
                "\t\t\tif not page then return ngx.exit(ngx.status) end\n"
                "\t\t\tlocal text = page:read(\"*a\")\n"
                "\t\t\tpage:close()\n"
                "\t\t\tngx.header.content_length = #text\n"
                "\t\t\tngx.print(text)\n"
                "\t\t}\n"
                "\t}\n");
}

TEST_F(TemplatesTest, BuildOfTheNineStatuses) {
  const std::vector<std::int64_t> codes{403, 404, 496, 400, 500, 502, 503, 504, 405};
  const std::string text = Built(Site(7, codes));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The text ends in one line break, not in an empty line.
  EXPECT_NE(text.substr(text.size() - 3), "}\n\n");
  // error_page, the location's opening, root, allow, internal, try_files and the closing brace:
  // seven lines, however many statuses there are.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7);
  EXPECT_NE(text.find("\terror_page 403 404 496 400 500 502 503 504 405 /error_page.7.html;\n"),
            std::string::npos);
  for (const auto code : codes) {
    EXPECT_TRUE(std::filesystem::exists(
        root_(fmt::format("/etc/nginx/templates/error_page.{}.7.html", code))));
  }
}

TEST_F(TemplatesTest, SiteWithoutStatusGetsNoLines) {
  EXPECT_EQ(Built(Site(8)), "");
  auto unset = Site(8);
  // Unset and empty are separate states of the optional, and Build must test for the first before
  // it looks into the list.
  unset.TemplatesValidErrorCodes.reset();
  EXPECT_EQ(Built(unset), "");
  // The directory is made before Build returns early, so it exists even for a site without pages.
  EXPECT_TRUE(std::filesystem::is_directory(root_("/etc/nginx/templates")));
}

}  // namespace
}  // namespace Templates
