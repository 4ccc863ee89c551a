/*
 * Checks the functions that build parts of a site's nginx configuration: first those that return
 * text, then those that touch log, configuration and directory paths, then the loaders that fill a
 * site record from SQLite. Generated text goes through Untag first, so that expectations do not
 * depend on source positions. Tests that touch the disk work below a TempRoot, and the loader
 * tests share a fixture that creates the tables in nginx.db under such a root and closes the
 * pooled handles after each test.
 */
#include "sites/nginxsites/pieces.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/root.h"
#include "core/futils/serialize.h"
#include "sites/sitehooks/proxy.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "storage/dbpool/handle.h"
#include "support/support.h"

namespace nginxsites {
namespace {

using futils::PhpValue;

// Replaces each caller tag of the form name[file:number] by TAG, so "a.b[c.cpp:12]" and
// "a.b[c.cpp:90]" compare equal. The text is taken by value because GlobalReplace edits it in
// place, and the pattern is static so that it is compiled once.
std::string Untag(std::string text) {
  static const re2::RE2 tag("[A-Za-z0-9_.+-]+\\[[A-Za-z0-9_.]+:[0-9]+\\]");
  re2::RE2::GlobalReplace(&text, tag, "TAG");
  return text;
}

// A rule set as the console stores it.
std::string RuleSet(const PhpValue::Map& rules) {
  // Two layers, PHP serialization inside base64. The failure cases further down break one layer at
  // a time.
  return futils::Base64Encode(futils::PhpEncode(PhpValue(rules)));
}
PhpValue Rule(const char* enable, const char* pattern, const char* replace, const char* desc) {
  // The enable flag is passed as text, "1" or "0", like the three other fields.
  return PhpValue(PhpValue::Map{
      {"enable", enable}, {"pattern", pattern}, {"replace", replace}, {"description", desc}});
}

TEST(ProxydIntro, WebSocketLinesFollowTheEmptyConnectionLine) {
  // The hook stays set until the Reset at the end of the test; a test that ran in between would
  // see this header line too.
  sitehooks::HeadersSecurity.Set([](const NginxSingleMainConf&) {
    return std::string("\tadd_header X-Content-Type-Options nosniff;");
  });
  NginxSingleMainConf site;
  site.WebSocketsSupport = 0;
  const std::string plain = Untag(ProxydIntro(site).Proxy_d_intro);
  // The whole text is compared, which pins the order of the lines as well as their presence.
  EXPECT_EQ(plain,
            "\n# TAG\t-------- -------- Start\n#\tTAG WebSocketsSupport=0\n"
            "\tadd_header X-Content-Type-Options nosniff;\n"
            "\tproxy_set_header Connection \"\";\n"
            "\tproxy_set_header X-Real-IP $remote_addr;\n"
            "\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "\tproxy_set_header X-Forwarded-Proto $scheme;\n"
            "\tproxy_set_header Accept-Encoding \"\";\n# TAG\t-------- -------- END\n");
  site.WebSocketsSupport = 1;
  const std::string ws = Untag(ProxydIntro(site).Proxy_d_intro);
  // The excerpt runs on to X-Real-IP, so it also proves that the two WebSocket lines directly
  // follow the empty Connection line and that nothing comes after them before the usual headers.
  EXPECT_NE(ws.find("\tproxy_set_header Connection \"\";\n"
                    "\tproxy_set_header Upgrade $http_upgrade;\n"
                    "\tproxy_set_header Connection $connection_upgrade;\n"
                    "\tproxy_set_header X-Real-IP"),
            std::string::npos)
      << ws;
  // Reached even when a comparison above fails, since EXPECT does not leave the test.
  sitehooks::HeadersSecurity.Reset();
}

TEST(ToolCleanUri, Forms) {
  // The port is dropped when the address has a scheme (":8443" goes) but kept on a bare host
  // (":8080" stays). Case, outer spaces, the path and the brackets of an IPv6 address go in either
  // form.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"HTTPS://Web.Example.COM:8443/app?x=1", "web.example.com"},
      {" Web.Example:8080 ", "web.example:8080"},
      {"Web.Example/path/x", "web.example"},
      {"http://[2001:db8::1]:81/", "2001:db8::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolCleanUri(c.in), c.want) << c.in;
}

TEST(HttpReverseSubFilter, Blocks) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*edit)(NginxSingleMainConf&);
    const char* want;
  };
  const std::vector<Case> cases = {
      {"module missing",
       [](NginxSingleMainConf& s) {
         // A replacement is requested here on purpose: without the module the result must be the
         // note alone, with no sub_filter line that nginx would not know.
         s.ModuleHTTPSub = false;
         s.ProtoReplaceContent = 1;
       },
       "#\tTAG: ModuleHTTPSub not compiled"},
      {"nothing configured", [](NginxSingleMainConf&) {}, "#\tTAG"},
      {"host and protocol rewriting",
       [](NginxSingleMainConf& s) {
         s.HostHeaderReplace = 1;
         s.HostHeader = "https://Intra.LAN:8443/x";
         s.ProtoReplaceContent = 1;
       },
       "\tsub_filter 'intra.lan'  $host;\n\tsub_filter 'http://'  'https://';\n"
       "\tsub_filter 'http%3A%2F%2F' 'https%3A%2F%2F';\n#\tTAG"},
      {"short host writes no line",
       [](NginxSingleMainConf& s) {
         // Three characters are too few: "a.b" gives no sub_filter line although the replacement
         // is switched on.
         s.HostHeaderReplace = 1;
         s.HostHeader = "a.b";
       },
       "#\tTAG"},
      {"dynamic destination whatever the host header",
       [](NginxSingleMainConf& s) {
         // HostHeader is left at its default; with dynamic servers the searched name is made from
         // FSDynamicsDst instead.
         s.HostHeaderReplace = 1;
         s.ForwardServersDynamics = 1;
         s.FSDynamicsDst = "srv";
       },
       "\tsub_filter '$dynaPrefix.srv'  $host;\n#\tTAG"},
      {"rules: disabled ones vanish, quotes and backslashes escaped, line breaks dropped",
       [](NginxSingleMainConf& s) {
         // Rule 1 is disabled and leaves no trace. Rule 2 shows the escaping: the quote gains a
         // backslash, the single backslash is doubled, and the trailing CR LF of the replacement
         // goes. In a description the line break becomes a space, so that the comment stays on one
         // line. Rule 3 is enabled but has no pattern, which nginx would reject, so a comment
         // takes its place.
         s.Sub_filters = RuleSet({{"2", Rule("1", "it's", "c:\\dir\r\n", " two\nlines ")},
                                  {"1", Rule("0", "off", "x", "disabled")},
                                  {"3", Rule("1", "", "x", "empty pattern")}});
       },
       "#\tRule: two lines\n\tsub_filter 'it\\'s'  'c:\\\\dir';\n"
       "#\tRule: empty pattern\n#\tsub_filter rule left out: empty sub_filter pattern"},
      {"not base64", [](NginxSingleMainConf& s) { s.Sub_filters = "%%%not base64"; },
       "#\tTAG Unserialize failed"},
      {"not PHP", [](NginxSingleMainConf& s) { s.Sub_filters = futils::Base64Encode("a:9:{oops"); },
       "#\tTAG Unserialize failed"},
      {"a plain list counts as no rules",
       [](NginxSingleMainConf& s) {
         // Both layers decode here, but the top level is a list and not a map, which ends in the
         // same note as undecodable input.
         s.Sub_filters = futils::Base64Encode(
             futils::PhpEncode(PhpValue(PhpValue::List{Rule("1", "a", "b", "c")})));
       },
       "#\tTAG Unserialize failed"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps settings from leaking into the next one. The module is
    // switched on before the edit so that the first case can switch it off again.
    NginxSingleMainConf s;
    s.ModuleHTTPSub = true;
    c.edit(s);
    EXPECT_EQ(Untag(HttpReverseSubFilter(s).StubModulesRules), c.want) << c.name;
  }
}

TEST(ServerInDebug, LineOrRemovedLog) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/var/log/nginx"));
  const std::string log = root("/var/log/nginx/7.debug");
  testsupport::WriteFile(log, "x");
  NginxSingleMainConf site;
  site.ID = 7;
  // With debugging on, the call only returns the directive, and the existing log stays.
  site.Debug = 1;
  EXPECT_EQ(ServerInDebug(site), "\terror_log " + log + " debug;");
  EXPECT_TRUE(std::filesystem::exists(log));
  // With debugging off, the same call has a side effect: it deletes the site's old debug log and
  // returns no text.
  site.Debug = 0;
  EXPECT_EQ(ServerInDebug(site), "");
  EXPECT_FALSE(std::filesystem::exists(log));
}

TEST(BackendsInConf, ServersOfNumberedSiteFiles) {
  testsupport::TempRoot root;
  std::filesystem::create_directories(root("/etc/nginx/reverse.d/sub"));
  // The site ID is the number after the dash, so "0-12.conf" gives 12. The commented server line
  // and the server_name line must not be taken for backends.
  testsupport::WriteFile(root("/etc/nginx/reverse.d/0-12.conf"),
                         "upstream backends12 {\n\tserver 10.0.0.5:443 max_fails=3;\n"
                         "#\tserver 10.9.9.9:80;\n\tserver_name a.b;\n}\n");
  testsupport::WriteFile(root("/etc/nginx/reverse.d/sub/1-13.conf"), "server web.lan:80;\n");
  // These two files must add nothing: the first has site ID 0, the second has no numbers in its
  // name.
  testsupport::WriteFile(root("/etc/nginx/reverse.d/0-0.conf"), "server 10.1.1.1:80;\n");
  testsupport::WriteFile(root("/etc/nginx/reverse.d/securitycenter.conf"), "server 10.1.1.2:80;\n");
  const auto zones = BackendsInConf();
  // A fatal assertion, because the lines below index into the vector.
  ASSERT_EQ(zones.size(), 2u);
  EXPECT_EQ(zones[0], (NginxStructs::MapUpstreamZone{"10.0.0.5:443", 12}));
  EXPECT_EQ(zones[1], (NginxStructs::MapUpstreamZone{"web.lan:80", 13}));
}

TEST(ModSecurityCreateCurDir, TodaysDirectory) {
  testsupport::TempRoot root;
  // The added 43200 seconds put the clock at 10:13 UTC, far enough from midnight that time zones
  // from ten hours behind to thirteen ahead give the same directory name.
  futils::SetNowForTest(std::chrono::system_clock::from_time_t(1700000000 + 43200));
  ModSecurityCreateCurDir();
  futils::ResetNowForTest();
  EXPECT_TRUE(std::filesystem::is_directory(root("/home/zelmar/modsecurity/20231115")));
}

class LoaderTest : public ::testing::Test {
 protected:
  // The directory has to exist before SQLite can create nginx.db in it. The assertions are fatal,
  // so a test body does not run with an empty db.
  void SetUp() override {
    std::filesystem::create_directories(root("/home/zelmar/SQLITE"));
    auto rw = SqliteConns::connectRW("nginx.db");
    ASSERT_TRUE(rw);
    db = *rw;
    ASSERT_TRUE(
        db->Exec("CREATE TABLE bypass_cache (pattern TEXT, enabled INTEGER, regex INTEGER, "
                 "serviceid INTEGER)"));
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE directories_backends (hostname TEXT, port TEXT, directory_id INTEGER, "
        "options TEXT, root TEXT, serviceid INTEGER)"));
    ASSERT_TRUE(db->Exec("CREATE TABLE nginx_services (ID INTEGER, servicename TEXT)"));
  }
  void TearDown() override { dbpool::CloseAll(); }
  // Declared before db, so it is destroyed after it: the handle goes before the directory that
  // holds its file.
  testsupport::TempRoot root;
  NginxStructs::DbHandle db;
};

TEST_F(LoaderTest, CacheRulesOnlyEnabledRowsOfTheSite) {
  // Four rows, of which two qualify: "/off" is disabled and "/other" belongs to site 6.
  ASSERT_TRUE(
      db->Exec("INSERT INTO bypass_cache VALUES ('/admin',1,0,5),('/off',0,0,5),"
               "('^/api',1,1,5),('/other',1,0,6)"));
  NginxSingleMainConf site;
  site.ID = 5;
  // Without a handle the reader handle of nginx.db is taken.
  site = GetCacheExcludesRules(nullptr, site);
  ASSERT_TRUE(site.ExcludeCaches);
  ASSERT_EQ(site.ExcludeCaches->size(), 2u);
  EXPECT_EQ((*site.ExcludeCaches)[0], (NginxStructs::ExcludeCacheRules{"/admin", 0, 1}));
  EXPECT_EQ((*site.ExcludeCaches)[1], (NginxStructs::ExcludeCacheRules{"^/api", 1, 1}));

  // A site without rows gets no list at all, which differs from an empty one.
  NginxSingleMainConf none;
  none.ID = 9;
  EXPECT_FALSE(GetCacheExcludesRules(db, none).ExcludeCaches.has_value());
}

TEST_F(LoaderTest, DirectoryBackendsReadUseSSLFromTheirOptions) {
  const std::string with_ssl = futils::SerializeB64Encode({{"UseSSL", "1"}});
  const std::string without = futils::SerializeB64Encode({{"Other", "1"}});
  auto st = db->Prepare("INSERT INTO directories_backends VALUES (?,?,?,?,?,?)");
  ASSERT_TRUE(st);
  // Options with UseSSL, without it, empty, and undecodable. The last three must still give a
  // backend, with UseSSL 0.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a.lan", with_ssl}, {"b.lan", without}, {"c.lan", ""}, {"d.lan", "not base64!"}};
  for (const auto& [host, options] : rows) {
    ASSERT_TRUE(st->BindAll(host, "443", std::int64_t{41}, options, "/r", std::int64_t{5}));
    ASSERT_TRUE(st->Run());
    // The prepared statement is used for all four rows and must be reset before it can be bound
    // again.
    st->Reset();
  }
  NginxSingleMainConf site;
  site.ID = 5;
  site = GetDirBackends(db, site);
  ASSERT_TRUE(site.BackendsDir);
  ASSERT_EQ(site.BackendsDir->size(), 4u);
  EXPECT_EQ((*site.BackendsDir)[0],
            (NginxStructs::NginxBackendsDirectories{"a.lan", "443", 41, with_ssl, 1, "/r"}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ((*site.BackendsDir)[i].UseSSL, 0);
}

TEST_F(LoaderTest, ServiceNameAndFailuresKeepTheRecord) {
  ASSERT_TRUE(db->Exec("INSERT INTO nginx_services VALUES (5,'shop')"));
  NginxSingleMainConf site;
  site.ID = 5;
  site.Servicename = "old";
  EXPECT_EQ(GetServiceName(db, site).Servicename, "shop");
  // Site 6 has no row, so the name already in the record survives.
  site.ID = 6;
  EXPECT_EQ(GetServiceName(db, site).Servicename, "old");

  // Dropping the table makes the query fail. The single default entry lets the comparison tell a
  // list that was kept from one that was cleared.
  ASSERT_TRUE(db->Exec("DROP TABLE directories_backends"));
  site.BackendsDir = std::vector<NginxStructs::NginxBackendsDirectories>{{}};
  EXPECT_EQ(GetDirBackends(db, site).BackendsDir, site.BackendsDir);
}

}  // namespace
}  // namespace nginxsites
