// The static site writer against the real nginx: the generated file passes
// the test of the staging main configuration, a running nginx serves the
// web directory, closes the blocked administration paths and takes WebDAV
// uploads with the site's password; refused directories and hostile
// archives end the build before any server file is written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/static.h"
#include "mainconf/nginxsites/staticzip_test.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace nginxsites {
namespace {

namespace fs = std::filesystem;
using statictest::MakeZip;
using statictest::Member;
using testsupport::Capture;
using testsupport::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class StaticSiteNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    sockets::SET_INFO_INT("EnableNginx", 1);
    GlobalConfigs::RegisterHooks();
    nginxsites::FixTables();
    // nginx's workers (www-data) walk down to the web directory.
    ::chmod(t.path().c_str(), 0755);
  }
  // gtest destroys the fixture only after TearDown, so the pooled database connections close while
  // t is still there.
  void TearDown() override { dbpool::CloseAll(); }

  // An ASSERT inside this helper returns from the helper alone: the test is marked failed but goes
  // on with its next line.
  static void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }

  // The ID 21 reappears in the names the tests look for: 0-21.conf, /webdav21, 21.auth.allow and
  // /home/www/21. WebDirectory is not set here, so the build has to fill in the default.
  NginxStructs::NginxSingleMainConf Site(int port) const {
    NginxStructs::NginxSingleMainConf s;
    s.ID = 21;
    s.Type = 9;
    s.Servicename = "static";
    s.ServerNames = "\tserver_name static.example;";
    s.Listen_port_directive = "\tlisten 127.0.0.1:" + std::to_string(port) + ";";
    s.BackendsLoaded = true;
    s.WebDavEnabled = 1;
    s.WebDavUser = "dav";
    s.WebDavPassword = "s3cret-pass";
    // Two members differ only in the case of one letter. The blocked patterns are case-sensitive,
    // so msd1244 must be served and Msd1244 closed.
    const std::string zip = MakeZip({Member::File("index.html", "<p>home</p>"),
                                     Member::File("tools/msd1244/index.html", "<p>lower</p>"),
                                     Member::File("tools/Msd1244/index.html", "<p>dump</p>")});
    s.WebContent = futils::Base64Encode(zip);
    s.WebContentSize = static_cast<std::int64_t>(zip.size());
    return s;
  }

  std::string Curl(const std::string& args) const {
    return Capture("curl -s --max-time 5 -H 'Host: static.example' " + args + " 2>&1");
  }

  nginxtest::NginxRoot t;
};

TEST_F(StaticSiteNginxTest, StagingBuildPassesNginxTestWithWebDavAndItsAddressList) {
  Exec(
      "INSERT INTO webdav_access (zorder,serviceid,allow,item) VALUES "
      "(2,21,0,'*'),(1,21,1,'10.0.0.0/8')");
  ASSERT_TRUE(GlobalConfigs::Build(true));
  fs::create_directories(t("/etc/nginx-temp/builder/reverse.d"));
  // The build of site 21 has to clear this server file of another site out of the staging tree;
  // the check on 0-99.conf below relies on it.
  testsupport::WriteFile(t("/etc/nginx-temp/builder/reverse.d/0-99.conf"), "# another site\n");

  const auto out = ReverseLocalHTML(true, Site(8921));
  ASSERT_TRUE(out.ok) << out.error << "\n" << out.text;
  const std::string base = t("/etc/nginx-temp/builder");
  EXPECT_EQ(out.base_path, base);
  // ReverseLocalHTML takes the record by value, so its defaults do not come back here. ReadStatic
  // takes a reference and fills them into this second copy.
  auto seen = Site(8921);  // the record as the build's read leaves it
  ASSERT_TRUE(ReadStatic(true, seen));
  EXPECT_EQ(seen.WebDirectory, "/home/www/21");
  // The mode is the decimal number 775, whose digits read like an octal mode, not the value 0775.
  EXPECT_EQ(seen.WebDirectoryChmod, 775);
  EXPECT_FALSE(fs::exists(base + "/reverse.d/0-99.conf"));
  EXPECT_EQ(ReadFile(base + "/reverse.d/0-21.conf"), out.text);

  const std::string& conf = out.text;
  EXPECT_TRUE(Has(conf, "\troot " + t("/home/www/21") + ";\n")) << conf;
  EXPECT_TRUE(Has(conf, "\tlocation ^~ /webdav21 {\n")) << conf;
  EXPECT_TRUE(Has(conf,
                  "\t\tsatisfy any;\n\t\tallow 10.0.0.0/8;\n\t\tdeny all;\n"
                  "\t\tauth_basic          \"realm_name\";\n"))
      << conf;
  // This line and the fancyindex ones are written only when nginx's configure arguments name the
  // two modules, so the test needs an nginx built with both.
  EXPECT_TRUE(Has(conf, "\t\tdav_ext_methods PROPFIND OPTIONS;\n")) << conf;
  EXPECT_TRUE(Has(conf, "\t\tfancyindex    on;\n\t\tfancyindex_exact_size off;\n")) << conf;
  // No browser challenge: an empty line between the blocked paths and the include.
  EXPECT_TRUE(Has(conf, "\\.cgi){ return 444;}\n\n\t\tinclude " + base +
                            "/root-directives/21.conf;\n\t\ttry_files $uri $uri/ =404;"))
      << conf;
  EXPECT_FALSE(Has(conf, "s3cret-pass"));
  EXPECT_TRUE(Has(ReadFile(base + "/root-directives/21.conf"), "Type 9, no backed"));

  const std::string allow_file = base + "/root-directives/21.auth.allow";
  const std::string line = ReadFile(allow_file);
  EXPECT_TRUE(line.starts_with("dav:$apr1$")) << line;
  EXPECT_FALSE(line.ends_with("\n"));
  struct stat st {};
  ASSERT_EQ(::stat(allow_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 33u) << "group www-data";

  // The unpacked files belong to www-data.
  ASSERT_EQ(::stat(t("/home/www/21/tools/msd1244/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 33u);
}

TEST_F(StaticSiteNginxTest, RunningNginxServesTheSiteClosesBlockedPathsAndTakesWebDav) {
  ASSERT_TRUE(GlobalConfigs::Build(false));
  const auto out = ReverseLocalHTML(false, Site(8922));
  ASSERT_TRUE(out.ok) << out.error << "\n" << out.text;

  const std::string conf = t("/etc/nginx/nginx.conf");
  futils::RunSpec spec;
  // The -g option puts the pid file under the test's root, where the end of the test reads it; -e
  // does the same for the log nginx opens before it has read its configuration.
  spec.argv = {"/usr/sbin/nginx",
               "-c",
               conf,
               "-e",
               t("/var/log/nginx/error.log"),
               "-g",
               "pid " + t("/run/nginx.pid") + ";"};
  spec.timeout = std::chrono::seconds(30);
  const auto started = futils::RunProcess(spec);
  ASSERT_TRUE(started.ok()) << started.output;

  const std::string url = "http://127.0.0.1:8922";
  const std::string code = "-o /dev/null -w '%{http_code}' ";
  EXPECT_EQ(Curl(url + "/"), "<p>home</p>");
  EXPECT_EQ(Curl(url + "/tools/msd1244/index.html"), "<p>lower</p>");
  // 444: the connection is closed without an answer.
  EXPECT_EQ(Curl(code + url + "/tools/Msd1244/index.html"), "000");
  EXPECT_EQ(Curl(code + url + "/x.php"), "404");

  testsupport::WriteFile(t("/up.txt"), "uploaded over webdav\n");
  // No address rows are inserted in this test, so the password alone decides: a missing one and a
  // wrong one both give 401.
  EXPECT_EQ(Curl(code + "-T " + t("/up.txt") + " " + url + "/webdav21/dir/up.txt"), "401");
  EXPECT_EQ(Curl(code + "-u dav:wrong -T " + t("/up.txt") + " " + url + "/webdav21/dir/up.txt"),
            "401");
  // The archive has no top-level dir, so the 201 also depends on create_full_put_path making it.
  EXPECT_EQ(
      Curl(code + "-u dav:s3cret-pass -T " + t("/up.txt") + " " + url + "/webdav21/dir/up.txt"),
      "201");
  EXPECT_EQ(Curl(url + "/dir/up.txt"), "uploaded over webdav\n");
  EXPECT_TRUE(Has(Curl("-u dav:s3cret-pass -X PROPFIND -H 'Depth: 1' " + url + "/webdav21/"),
                  "index.html"));

  const std::int64_t pid = futils::StrToInt64(ReadFile(t("/run/nginx.pid")));
  // kill takes 0 and -1 as groups of processes, and 1 is init, so a pid file without a usable
  // number must not get this far. SIGQUIT lets nginx finish open requests.
  if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
}

TEST_F(StaticSiteNginxTest, RefusedDirectoryOrHostileArchiveWritesNoServerFile) {
  ASSERT_TRUE(GlobalConfigs::Build(true));
  const std::string site_file = t("/etc/nginx-temp/builder/reverse.d/0-21.conf");
  // An empty directory means the default /home/www/21, and an empty archive keeps the good one
  // from Site. The /etc case therefore carries content that could be unpacked, which gives the
  // later check on /etc/index.html its meaning.
  const struct {
    const char* name;
    std::string directory;
    std::vector<Member> archive;
    std::string error_start;
  } cases[] = {
      {"etc", "/etc", {}, "web directory not allowed"},
      {"parent_member",
       "",
       {Member::File("ok.html", "ok"), Member::File("../evil", "x")},
       "Unable to uncompress data to " + t("/home/www/21") + " Illegal file path: ../evil"},
      {"symlink_member",
       "/home/www/site1",
       {Member::Link("passwd", "/etc/passwd")},
       "Unable to uncompress data to " + t("/home/www/site1") + " Link member refused: passwd"},
  };
  for (const auto& c : cases) {
    auto site = Site(8923);
    site.WebDirectory = c.directory;
    if (!c.archive.empty()) {
      const std::string zip = MakeZip(c.archive);
      site.WebContent = futils::Base64Encode(zip);
      site.WebContentSize = static_cast<std::int64_t>(zip.size());
    }
    const auto out = ReverseLocalHTML(true, site);
    EXPECT_FALSE(out.ok) << c.name;
    EXPECT_TRUE(out.error.starts_with(c.error_start)) << c.name << ": " << out.error;
    EXPECT_TRUE(out.text.empty()) << c.name;
    EXPECT_FALSE(fs::exists(site_file)) << c.name;
    EXPECT_FALSE(fs::exists(t("/home/www/evil"))) << c.name;
    EXPECT_FALSE(fs::exists(t("/home/evil"))) << c.name;
  }
  EXPECT_FALSE(fs::exists(t("/etc/index.html")));
  // The accepted directory was prepared even though its archive failed.
  EXPECT_TRUE(fs::is_directory(t("/home/www/site1")));
  EXPECT_TRUE(fs::is_empty(t("/home/www/site1")));
}

}  // namespace
}  // namespace nginxsites
