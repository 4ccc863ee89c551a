/*
 * Compares the nginx text that the location functions return with literal expected lines, tabs and
 * line breaks included. Pure text functions run from tables of named cases; what needs backend
 * rows uses a fixture with its own root folder and a directories_backends table. Helpers at the
 * top build option and rule texts in the encoded form the functions decode. Output that a test
 * does not pin, such as some comment prefixes, is bridged by matching a beginning, an end or a
 * piece in the middle.
 */
#include "sites/Locations/Locations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/serialize.h"
#include "core/log/log.h"
#include "sites/Locations/internal.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace Locations {
namespace {

using futils::PhpValue;
using NginxStructs::NginxDirectories;

std::string Options(PhpValue::Map m) { return futils::SerializeB64Encode(m); }

// A rule set: rule number -> {enable, pattern, replace, description}.
std::string Rules(const std::vector<std::vector<std::string>>& rules) {
  // Rule numbers start at 1 and follow the order of the argument. Each inner list must have four
  // texts, because they are read by fixed index.
  PhpValue::Map outer;
  int n = 1;
  for (const auto& r : rules) {
    outer[std::to_string(n++)] = PhpValue::Map{
        {"enable", r[0]}, {"pattern", r[1]}, {"replace", r[2]}, {"description", r[3]}};
  }
  return futils::SerializeB64Encode(outer);
}

NginxDirectories Dir(std::int64_t id, std::string path, std::string options = "") {
  NginxDirectories d;
  d.ID = id;
  d.Directory = std::move(path);
  d.Options = std::move(options);
  return d;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The table fixes how the directory text selects the nginx location kind. A file extension gives
// an exact match, regex marks give "~", a modifier already in the text is kept, and plain text is
// a prefix that gains a slash when it lacks one. Quotes appear when a blank, semicolon, brace or a
// backslash that nginx would interpret could change how the line is read.
TEST(LocationBuildPath, OpeningLines) {
  struct Case {
    const char* name;
    std::string directory;
    std::string line;
  } cases[] = {
      {"prefix gets a slash", "api", "\tlocation /api {"},
      {"file extension is exact", "/login.php", "\tlocation = /login.php {"},
      {"upper-case extension is a prefix", "/A.PHP", "\tlocation /A.PHP {"},
      {"regex marks", "/(a|b)", "\tlocation ~ /(a|b) {"},
      {"regex with extension has no =", "/x/.*\\.php", "\tlocation ~ /x/.*\\.php {"},
      {"own modifier as entered", "~* \\.(gif|jpg)$", "\tlocation ~* \\.(gif|jpg)$ {"},
      {"modifier glued to the regex", "~^/api/v[0-9]+", "\tlocation ~^/api/v[0-9]+ {"},
      {"blank in a prefix is quoted", "/my docs", "\tlocation \"/my docs\" {"},
      {"semicolon cannot end the line", "/a;return 200", "\tlocation \"/a;return 200\" {"},
      {"brace in a regex is quoted", "~ ^/a{2}$", "\tlocation ~ \"^/a{2}$\" {"},
      {"backslash nginx would eat is quoted", "/a\\tb(", "\tlocation ~ \"/a\\\\tb(\" {"},
  };
  for (const auto& c : cases) {
    auto line = locationBuildPath(c.directory);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
  }
  // A line break is refused rather than quoted; this value would otherwise close the location and
  // open a server block.
  EXPECT_FALSE(locationBuildPath("/a\n}\nserver {"));
  // The explicit length 4 keeps the NUL inside the string; built from the bare literal it would
  // end at "/a".
  EXPECT_FALSE(locationBuildPath(std::string("/a\0b", 4)));
}

// Each row is one form of the redirect value. A star in a full URL becomes $request_uri, while in
// a local path it becomes the rest of the request captured after the directory. In "/old==/new"
// the left side replaces the directory as the pattern, so "/a" does not appear. One character
// yields no line, two are enough for a rewrite.
TEST(ParseRedirect, Forms) {
  struct Case {
    const char* name;
    std::string directory, value, line;
  } cases[] = {
      {"too short", "/a", "x", ""},
      {"url with star", "/a", "https://b.example/*",
       "\t\treturn 302 https://b.example/$request_uri;"},
      {"local prefix with star", "/a", "/new/*", "\t\trewrite ^/a(.*)$ /new/$1 redirect;"},
      {"pair", "/a", "/old==/new", "\t\trewrite ^/old /new redirect;"},
      {"plain url", "/a", "http://b.example/x", "\t\treturn 302 http://b.example/x;"},
      {"two characters", "/a", "ab", "\t\trewrite ^/a ab redirect;"},
      {"blank in url is quoted", "/a", "http://b.example/a b",
       "\t\treturn 302 \"http://b.example/a b\";"},
  };
  for (const auto& c : cases) {
    auto line = parseRedirect(c.directory, c.value);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(*line, c.line) << c.name;
  }
  // nginx would read a variable in the target, or a second directive.
  EXPECT_FALSE(parseRedirect("/a", "https://b.example/$host"));
  EXPECT_FALSE(parseRedirect("/a", "https://b.example/\nreturn 200"));
  EXPECT_FALSE(parseRedirect("/a", "/x==/y$1"));
}

TEST(DirectoriesSubfilters, RuleSets) {
  // Three characters are too few to be decoded, so this reports no data; the next value is long
  // enough and fails at the decoding step instead.
  EXPECT_TRUE(directoriesSubfilters("abc").starts_with("#\t\t")) << "short text";
  EXPECT_TRUE(Has(directoriesSubfilters("abc"), " No data"));
  EXPECT_EQ(directoriesSubfilters("!!!not base64!!!"),
            "#\t\tdirectoriesSubfilters Unserialize failed");
  EXPECT_EQ(directoriesSubfilters(futils::SerializeB64Encode({})),
            "#\t\tdirectoriesSubfilters(1523) No row");

  // Rule 1 checks escaping: the quote gains a backslash, the backslash is doubled, and the
  // description is trimmed with its line break turned into a blank. Rule 2 is disabled and prints
  // nothing, though it counts in the total of 4. Rule 3 loses its CR and LF, and its empty
  // replacement is allowed. Rule 4 is left out for its empty pattern.
  const std::string text = directoriesSubfilters(Rules({
      {"1", "it's", "a\\b", " Quote\nand backslash "},
      {"0", "off", "x", "disabled"},
      {"1", "line\r\nbreak", "", "crlf"},
      {"1", "", "x", "empty pattern"},
  }));
  // The last line has a prefix this test does not fix, so it is cut from the result itself; the
  // check below covers its ending.
  EXPECT_EQ(text,
            "#\t\tdirectoriesSubfilters(1524) 4 Rules\n"
            "#\t\tRule: Quote and backslash Line 1534\n"
            "\t\tsub_filter 'it\\'s'  'a\\\\b';\n"
            "#\t\tRule: crlf Line 1534\n"
            "\t\tsub_filter 'linebreak'  '';\n"
            "#\t\tRule: empty pattern Line 1534\n" +
                text.substr(text.rfind("#\t\t")));
  EXPECT_TRUE(text.ends_with(" sub_filter rule 4 left out: empty pattern")) << text;
}

// A private root with the directory backends table, for the pieces that
// read it.
class LocationsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    // SQLite can create a missing database file but not its folder, so the folder comes before the
    // first connection.
    std::filesystem::create_directories(root_("/home/zelmar/SQLITE"));
    Exec(
        "CREATE TABLE directories_backends (ID INTEGER PRIMARY KEY AUTOINCREMENT, directory_id "
        "INTEGER, serviceid INTEGER, hostname text, port INTEGER, root text, options text)");
  }
  void TearDown() override { dbpool::CloseAll(); }
  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // The port is passed as text so that a test can store a value that is no number: SQLite keeps
  // "notaport" as text in an INTEGER column but turns "8080" into an integer. The service id is
  // fixed at 3, the id that Site gives its record.
  void Backend(std::int64_t dir, const std::string& port, const std::string& root) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE((*db)->Exec(
        "INSERT INTO directories_backends (directory_id,serviceid,hostname,port,root) VALUES "
        "(?,3,'10.0.0.9',?,?)",
        dir, port, root));
  }

  static NginxSingleMainConf Site() {
    NginxSingleMainConf r;
    r.ID = 3;
    r.BasePath = "/etc/nginx-temp/builder";
    r.NginxCachesDir = 1;
    // Holds two different Connection lines, an Upgrade line, a Host line and an HTTP version,
    // since these are what the directory part replaces or drops; the differing values show which
    // line survived.
    r.Proxy_d_intro =
        "\n# tag\t-------- -------- Start\n#\ttag WebSocketsSupport=1\n\tadd_header "
        "X-Content-Type-Options nosniff;\n\tproxy_set_header Connection \"\";\n\tproxy_set_header "
        "Upgrade $http_upgrade;\n\tproxy_set_header Connection $connection_upgrade;\n\t"
        "proxy_set_header X-Real-IP $remote_addr;\n\tproxy_set_header Host $host;\n\t"
        "proxy_http_version 1.1;\n# tag\t-------- -------- END\n";
    return r;
  }

  testsupport::TempRoot root_;
};

TEST_F(LocationsDb, ProxyPartFollowsTheDirectoryOptions) {
  Backend(41, "8080", "app");
  Backend(41, "8081", "other");
  NginxSingleMainConf site = Site();
  site.Directories_backends_headers.emplace();
  (*site.Directories_backends_headers)[41] = "Back.Example:8443";
  site.Directories.emplace();
  site.Directories->push_back(Dir(41, "/app"));

  DirectoryProxy p = NginxDirectoriesProxy(41, site);
  ASSERT_TRUE(p.found) << p.text;
  // Site web sockets on, directory's off: the site's Upgrade line and its
  // last Connection line; HTTP/1.0 without a usable version option.
  EXPECT_TRUE(Has(p.text,
                  "\t\tproxy_http_version 1.0;\n\t\tproxy_set_header Upgrade $http_upgrade;\n"
                  "\t\tproxy_set_header Connection $connection_upgrade;\n"
                  "\t\tproxy_set_header X-ZelmarDir 41;\n#\t\tRoot Path: app\n"
                  "\t\tproxy_pass http://SubBackends3_41/app/;\n"
                  "\t\tproxy_set_header Host back.example:8443;\n"
                  "\t\tproxy_redirect http://back.example:8443/ /;\n"
                  "\t\tproxy_redirect https://back.example:8443/ /;\n#\t\t"))
      << p.text;
  EXPECT_TRUE(Has(p.text, "\n\t\t# tag\t-------- -------- Start\n")) << p.text;
  EXPECT_TRUE(Has(p.text, "\n\t\t\n")) << "empty intro lines keep their tabs";
  EXPECT_FALSE(Has(p.text, "proxy_set_header Host $host;")) << p.text;
  EXPECT_FALSE(Has(p.text, "sub_filter")) << "no sub-filter module";

  // Directory web sockets, its own host header, TLS toward the backends.
  site.UseSSL = 1;
  site.ModuleHTTPSub = true;
  site.Directories->front().Options =
      Options({{"WebSocketsSupport", "1"}, {"HostHeader", "https://Own.Example/x"}});
  // The same directory again: its web-socket option raises the protocol to 1.1 and fixes
  // Connection to "upgrade", and UseSSL switches the pass to https.
  p = NginxDirectoriesProxy(41, site);
  EXPECT_TRUE(Has(p.text,
                  "\t\tproxy_http_version 1.1;\n\t\tproxy_set_header Upgrade $http_upgrade;\n"
                  "\t\tproxy_set_header Connection \"upgrade\";\n"
                  "\t\tproxy_set_header X-ZelmarDir 41;\n"
                  "\t\tproxy_set_header X-Forwarded-Proto https;\n#\t\tRoot Path: app\n"
                  "\t\tproxy_pass https://SubBackends3_41/app/;\n"
                  "\t\tproxy_set_header Host own.example;\n"))
      << p.text;
  EXPECT_TRUE(Has(p.text, "\t\tsub_filter 'own.example'  $host;\n")) << p.text;
}

// A case states one text that must appear and, where given, one that must not. A refused option
// leaves a comment behind, and the directive hidden in "1.1; return 200" must not reach the
// output. The one-character version "2" falls back to 1.0, and the two-character host header "ab"
// falls back to $host.
TEST_F(LocationsDb, ProxyPartOptionsTable) {
  Backend(7, "80", "");
  struct Case {
    const char* name;
    PhpValue::Map options;
    std::string want;
    std::string not_want;
  } cases[] = {
      {"version option", {{"proxy_http_version", "1.1"}}, "\t\tproxy_http_version 1.1;\n", ""},
      {"one-character version", {{"proxy_http_version", "2"}}, "\t\tproxy_http_version 1.0;\n", ""},
      {"version cannot carry a directive",
       {{"proxy_http_version", "1.1; return 200"}},
       "proxy_http_version left out",
       "return 200"},
      {"short host header",
       {{"HostHeader", "ab"}},
       "\t\tproxy_redirect default;\n\t\tproxy_set_header Host $host;\n",
       ""},
      {"host header with a quote",
       {{"HostHeader", "a'b.example"}},
       "host header left out",
       "a'b.example/"},
      {"empty root is the top", {}, "\t\tproxy_pass http://SubBackends3_7/;\n", ""},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf site = Site();
    site.Proxy_d_intro = "\tproxy_set_header Connection \"\";";
    site.Directories.emplace();
    site.Directories->push_back(Dir(7, "", Options(c.options)));
    const DirectoryProxy p = NginxDirectoriesProxy(7, site);
    EXPECT_TRUE(Has(p.text, c.want)) << c.name << "\n" << p.text;
    // An empty text is found in any string, so the negative check is skipped for it.
    if (!c.not_want.empty()) {
      EXPECT_FALSE(Has(p.text, c.not_want)) << c.name << "\n" << p.text;
    }
  }
}

TEST_F(LocationsDb, DirectoryWithoutUsableRowsIsNotFound) {
  Backend(5, "notaport", "x");
  // The port "notaport" cannot be read as a number, so the row is dropped and the directory counts
  // as having none.
  const auto rows = DirectoriesBackends(5);
  EXPECT_TRUE(rows.empty());
  const DirectoryProxy p = NginxDirectoriesProxy(5, Site());
  EXPECT_FALSE(p.found);
  EXPECT_TRUE(p.text.ends_with(": DirectoriesBackends[5]=return no row")) << p.text;
  EXPECT_TRUE(NginxDirectoriesProxy(0, Site()).text.ends_with(": directory_id=0"));

  Backend(5, "8080", "r");
  ASSERT_EQ(DirectoriesBackends(5).size(), 1u) << "the bad row is skipped, the next one read";
  EXPECT_EQ(DirectoriesBackends(5).front().Port, 8080);
}

TEST(ConstructProxyPath, Roots) {
  EXPECT_EQ(*constructProxyPath("SubBackends3_41", "app", 0),
            "proxy_pass http://SubBackends3_41/app/;");
  EXPECT_EQ(*constructProxyPath("U", "/app/", 1), "proxy_pass https://U/app/;");
  EXPECT_EQ(*constructProxyPath("U", "", 0), "proxy_pass http://U/;");
  // A blank puts the quotes around the whole address, since nginx would otherwise read two
  // arguments.
  EXPECT_EQ(*constructProxyPath("U", "a b", 0), "proxy_pass \"http://U/a b/\";");
  EXPECT_FALSE(constructProxyPath("U", "$x", 0));
  // Without the separator site 3 / directory 41 met site 34 / directory 1.
  EXPECT_NE(SubBackendsName(3, 41), SubBackendsName(34, 1));
}

// Turns on access list, WAF exemption, client certificate, browser cache and proxy cache for one
// directory and follows the block from its opening line to its end. Long pieces span neighbouring
// lines, so they fix the order of directives and not just their presence.
TEST_F(LocationsDb, BuildDirectoryBlocks) {
  Backend(12, "8080", "");
  NginxSingleMainConf site = Site();
  testsupport::WafOn();
  site.ModuleModSecurity = true;
  site.EnableModSecurity = 1;
  site.EnableClientCertificate = 1;
  site.OptionalClientCertificate = 1;
  site.DisableHideHeadersDefault = 1;
  site.Directories.emplace();
  NginxDirectories api = Dir(12, "api", Options({{"sslclient", "1"}}));
  // With Deny set the items form an allow list closed by "deny all"; without it they are denied
  // and "allow all" ends the list, as the edge cases show.
  api.Deny = 1;
  api.Wafwhite = 1;
  api.SubItems = std::vector<std::string>{"10.0.0.0/8", "bad item", "*"};
  api.Cachetime = 10;
  api.Cacheargs = 1;
  api.Bcacheimages = 2;
  site.Directories->push_back(api);
  const std::string text = Build(site);
  const std::string head = "\n\tlocation /api {\n#\t\tCache Time in minutes=10mn ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(Has(text,
                  "\n\t\tsub_filter_once off;\n\t\tsub_filter_types text/xml text/css "
                  "text/javascript application/x-javascript application/json;\n"
                  "#\t\tDirectoryID:3:12 (redirect=,sslclient=1:sslclientchk=true,wafwhite=1)\n"
                  "\t\tmodsecurity off;\n\t\tif ($ssl_client_verify != SUCCESS) {\n"
                  "\t\t\treturn 496;\n\t\t\tbreak;\n\t\t}\n\t\tallow 10.0.0.0/8;\n#\t\t"))
      << text;
  EXPECT_TRUE(Has(text,
                  " allow item left out: not an address or network\n\t\tallow all;\n"
                  "\t\tdeny all;\n\tlocation ~* \\.(jpg|"))
      << text;
  // Two hours in Bcacheimages give "expires 2h" and a max-age of 2 * 3600 = 7200 seconds.
  EXPECT_TRUE(
      Has(text,
          "\t\texpires 2h;\n\t\tadd_header Cache-Control \"public, max-age=7200\";\n"
          "\t\tadd_header Last-Modified $date_gmt;\n\t\tadd_header ETag $request_id;\n\t}\n#\t\t"));
  // Cacheargs adds ?$args to the key. The site and directory ids in it keep equal addresses of
  // different directories apart.
  EXPECT_TRUE(Has(text,
                  "\t\tproxy_cache_key \"service3,dir12,$request_method,$request_uri?$args\";\n"
                  "\t\tproxy_cache_valid 200 10m;\n"));
  EXPECT_TRUE(Has(text, "\t\tadd_header Cache-Control \"public, max-age=60600\";\n"));
  EXPECT_TRUE(Has(text, "\t\tproxy_cache_methods GET;\n"));
  EXPECT_TRUE(Has(text,
                  "\t\tproxy_cache_bypass 0;\n\t\tproxy_cache_bypass $cache_private_request;\n"
                  "\t\tproxy_no_cache $cache_private_request $cache_private_answer "
                  "$upstream_http_set_cookie;\n"));
  EXPECT_TRUE(Has(text,
                  "\t\tproxy_ignore_headers X-Accel-Expires;\n\t\tadd_header X-Cache-Status "
                  "$upstream_cache_status;\n\t\tetag off;\n#\t\tDirectories proxy = "));
  // Looks for the header's own spelling; the variable $upstream_http_set_cookie checked above is
  // written differently and does not match.
  EXPECT_FALSE(Has(text, "Set-Cookie"));
  EXPECT_TRUE(Has(text, " No data\n#\t\t")) << "no rules, then the backend part";
  EXPECT_TRUE(Has(text, "\t\tproxy_pass http://SubBackends3_12/;\n")) << text;
  // This directory has a backend row of its own; the include shows up for a block without such
  // rows, as in the edge cases below.
  EXPECT_FALSE(Has(text, "include /etc/nginx-temp/builder/root-directives/3.conf;"));
  EXPECT_TRUE(text.ends_with(" ID:12 END\n\t}")) << text;
}

// No backend row is stored, so blocks that reach the proxy part end in "return no row". A valid
// redirect or alias ends the block before that part, while a refused one leaves a comment and goes
// on to it. An exact location gets no browser cache, because nginx forbids a nested location
// inside it. A refused path drops the whole directory, or its access rules would stand outside a
// location.
TEST_F(LocationsDb, BuildEdgeCases) {
  struct Case {
    const char* name;
    NginxDirectories dir;
    std::int64_t caches_dir = 1;
    std::int64_t optional_certs = 1;
    std::vector<std::string> want;
    std::vector<std::string> not_want;
  } cases[] = {
      {"exact match has no browser cache",
       [] {
         auto d = Dir(1, "/login.php");
         d.Bcacheimages = 5;
         return d;
       }(),
       1,
       1,
       {"\tlocation = /login.php {", "\t\tallow all;\n"},
       {"expires"}},
      {"no cache directory, no proxy cache",
       [] {
         auto d = Dir(1, "/c");
         d.Cachetime = 30;
         return d;
       }(),
       0,
       1,
       {"Cache Time in minutes=0mn"},
       {"proxy_cache maincache"}},
      {"certificates not optional",
       Dir(1, "/c", Options({{"sslclient", "1"}})),
       1,
       0,
       {"sslclient=0:sslclientchk=false"},
       {"ssl_client_verify"}},
      {"deny list",
       [] {
         auto d = Dir(1, "/d");
         d.SubItems = {{"192.168.1.1", "::1"}};
         return d;
       }(),
       1,
       1,
       {"\t\tdeny 192.168.1.1;\n\t\tdeny ::1;\n\t\tallow all;\n"},
       {}},
      {"redirect with star",
       Dir(1, "/r", Options({{"REDIRECT_HTTP", "https://n.example/*"}})),
       1,
       1,
       {"(redirect=https://n.example/*,", "\t\treturn 302 https://n.example/$request_uri;\n\t}"},
       {"Directories proxy", "include "}},
      {"alias",
       Dir(1, "/s", Options({{"REDIRECT_HTTP", "/var/www/s"}})),
       1,
       1,
       {"(redirect=,", "\nalias /var/www/s;\n\t}"},
       {"Directories proxy"}},
      {"local text not a path goes to the backends",
       Dir(1, "/s", Options({{"REDIRECT_HTTP", "www"}})),
       1,
       1,
       {"\t\tinclude /etc/nginx-temp/builder/root-directives/3.conf;\n#\t\t",
        ": DirectoriesBackends[1]=return no row\n\t}"},
       {"alias"}},
      {"redirect with a variable is left out",
       Dir(1, "/r", Options({{"REDIRECT_HTTP", "https://x/$uri"}})),
       1,
       1,
       {" redirect left out: value holds \"$\"\n#\t\tDirectories proxy"},
       {"return 302"}},
      {"alias with a line break is left out",
       Dir(1, "/s", Options({{"REDIRECT_HTTP", "/p\n}"}})),
       1,
       1,
       {" alias left out: value holds a line break\n#\t\tDirectories proxy"},
       {"\nalias"}},
      {"path with a line break drops the directory",
       [] {
         auto d = Dir(1, "/a\n}");
         d.SubItems = {{"1.2.3.4"}};
         return d;
       }(),
       1,
       1,
       {" directory left out: value holds a line break"},
       {"\tlocation ", "allow"}},
  };
  for (const auto& c : cases) {
    NginxSingleMainConf site = Site();
    site.NginxCachesDir = c.caches_dir;
    site.EnableClientCertificate = 1;
    site.OptionalClientCertificate = c.optional_certs;
    site.Directories = std::vector<NginxDirectories>{c.dir};
    const std::string text = Build(site);
    for (const auto& w : c.want) EXPECT_TRUE(Has(text, w)) << c.name << ": " << w << "\n" << text;
    for (const auto& w : c.not_want)
      EXPECT_FALSE(Has(text, w)) << c.name << ": " << w << "\n" << text;
  }
}

TEST(BuildTypes, MattermostAndEmptySites) {
  NginxSingleMainConf site;
  site.ID = 8;
  site.Type = 19;
  // Types 19 and 15 both ignore this directory: the first returns its fixed text, the second
  // nothing.
  site.Directories = std::vector<NginxDirectories>{Dir(1, "/x")};
  const std::string mm = Build(site);
  EXPECT_TRUE(mm.starts_with("\tlocation ~ /api/v[0-9]+/(users/)?websocket$ {\n"));
  EXPECT_TRUE(mm.ends_with("\t\tproxy_http_version 1.1;\n\t\tproxy_pass http://backends8;\n\t}"));
  EXPECT_EQ(std::count(mm.begin(), mm.end(), '\n'), 19);
  site.Type = 15;
  EXPECT_EQ(Build(site), "");
  site.Type = 2;
  site.Directories.reset();
  EXPECT_TRUE(Build(site).ends_with(" No directory defined"));
  EXPECT_TRUE(Build(site).starts_with("#\t"));
}

// Decoding is strict about padding: it must complete a group of four and come last, so "YQ=",
// "Y=Q=" and "YQ==YWJj" fail. A trailing line break is tolerated, and "-" from the URL alphabet is
// refused. Empty input succeeds with an empty text.
TEST(Base64, StrictStandardForm) {
  EXPECT_EQ(internal::Base64Decode("YWJj"), "abc");
  EXPECT_EQ(internal::Base64Decode("YWI=\r\n"), "ab");
  EXPECT_EQ(internal::Base64Decode("YQ=="), "a");
  EXPECT_EQ(internal::Base64Decode(""), "");
  EXPECT_FALSE(internal::Base64Decode("YQ="));
  EXPECT_FALSE(internal::Base64Decode("Y=Q="));
  EXPECT_FALSE(internal::Base64Decode("YQ==YWJj"));
  EXPECT_FALSE(internal::Base64Decode("YW-j"));
}

}  // namespace
}  // namespace Locations
