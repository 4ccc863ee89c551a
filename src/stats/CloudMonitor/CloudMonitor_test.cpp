/*
 * Drives the exchange with the cloud service end to end against a local HTTPS server, and checks
 * the name, host, key and port rules it rests on directly. The fixture builds a temporary root, a
 * site database and temporary settings that point at the server. A test then fills the tables or
 * the canned replies, calls a push or pull function, and inspects the requests the server recorded
 * or the files left under the root. Replies are read when a request arrives, so they must be set
 * before the call that fetches them.
 */
#include "stats/CloudMonitor/CloudMonitor.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/files.h"
#include "core/sockets/settings.h"
#include "core/sockets/tempcache.h"
#include "mainconf/Vitrification/cloud.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/httpclient/fake_servers_test.h"
#include "support/support.h"

namespace CloudMonitor {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testsupport::Capture;
using testsupport::ReadFile;

// 32 hexadecimal digits between the hyphens, hence the 16-byte key expected below. The fixture
// also stores it as the system id, and it is part of every request path the fake server
// recognises.
constexpr const char* kUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// Digits after "php" count only for known variants: "e.php8" is executable while "a.php9" is not.
// A bare "php" has no dot and therefore no suffix. "y.php.png" shows that an inner suffix is
// enough.
TEST(CloudNames, ExecutableSuffixesAreRecognisedAnywhereAfterTheName) {
  const std::pair<const char*, bool> cases[] = {
      {"x.php", true},        {"y.php.png", true}, {"Z.PHP5", true},     {"a.phtml", true},
      {"b.phar", true},       {"c.pht", true},     {"d.php3", true},     {"e.php8", true},
      {"f.cgi", true},        {"g.pl", true},      {"h.py", true},       {"i.sh", true},
      {"j.asp", true},        {"k.AspX", true},    {"l.jsp", true},      {"index.html", false},
      {"php", false},         {"a.php9", false},   {"photo.png", false}, {"x.phps", false},
      {"report.json", false}, {"shell.txt", false}};
  for (const auto& [name, want] : cases) EXPECT_EQ(IsExecutableName(name), want) << name;
}

// This is a list of what is allowed, so a harmless name still fails when its suffix is absent or
// unlisted: "README" has none, and "index.html." ends in an empty one. ".hidden.html" fails on its
// leading dot despite an allowed suffix.
TEST(CloudNames, OnlyWhatAReportShowsIsServed) {
  const std::pair<const char*, bool> cases[] = {{"index.html", true},
                                                {"report.JSON", true},
                                                {"style.css", true},
                                                {"app.js", true},
                                                {"logo.png", true},
                                                {"font.woff2", true},
                                                {"data.csv", true},
                                                {".htaccess", false},
                                                {".user.ini", false},
                                                {"page.shtml", false},
                                                {"x.php.html", false},
                                                {"x.html.php", false},
                                                {"README", false},
                                                {"run.sh", false},
                                                {"a.phtml", false},
                                                {".hidden.html", false},
                                                {"index.html.", false},
                                                {"x.svgz", false},
                                                {"", false}};
  for (const auto& [name, want] : cases) EXPECT_EQ(IsServedReportName(name), want) << name;
}

TEST(CloudNames, KeyAndHosts) {
  EXPECT_EQ(keyFromUUIDHex(kUUID).size(), 16u);
  // The hyphen is skipped and the upper-case "B" is accepted, so four digits give two bytes.
  EXPECT_EQ(keyFromUUIDHex("0a-1B"), std::string("\x0a\x1b"));
  EXPECT_EQ(keyFromUUIDHex("0a1"), std::string("\x0a"));
  // Decoding ends at "z": the bytes before it are kept, and the digits "22" behind it are not
  // picked up again.
  EXPECT_EQ(keyFromUUIDHex("0a1bzz22"), std::string("\x0a\x1b"));
  // One text covers trimming, lower-casing, the leading "~" and aliases, where the name after ">"
  // is the one taken. "~C.test" and "a.test>c.test" both lead to c.test, which appears once.
  // "x>ab" stays whole, since its target "ab" is not taken as a host, just as "ab" alone gives
  // nothing.
  auto hosts = parseHosts(" www.a.test || alias>B.test.example ||~C.test||x>ab||a.test>c.test ");
  // The function promises no order, so the result is sorted before it is compared.
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"b.test.example", "c.test", "www.a.test", "x>ab"}));
  EXPECT_TRUE(parseHosts("ab").empty());
}

struct Member {
  std::string name;
  std::string content;
  // When set, content holds the target of a symbolic link instead of file data.
  bool link = false;
};

// Writes the members in the given order, which matters when a later member's path runs through an
// earlier link. Returns the bytes of the finished archive, ready to serve as a reply body.
std::string MakeTgz(const std::string& path, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_open_filename(a, path.c_str());
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.link ? AE_IFLNK : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    if (m.link) archive_entry_set_symlink(e, m.content.c_str());
    // The size must be in the header before the data is written. A link carries its target in the
    // header, so its size is 0 and no data follows.
    archive_entry_set_size(e, m.link ? 0 : m.content.size());
    archive_write_header(a, e);
    if (!m.link) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and flushes the gzip stream; reading the file before
  // this would give a truncated archive.
  archive_write_close(a);
  archive_write_free(a);
  return ReadFile(path);
}

// Encodes serialized PHP options the way the options column stores them. Base64 contains no
// quotes, so the value also passes unchanged through the quoted command line that Sql builds.
std::string Options(const std::string& serialized) { return futils::Base64Encode(serialized); }

// The cloud service is an HTTPS fake on loopback; the site database a
// fixture "nginx.db".
class Cloud : public ::testing::Test {
 protected:
  void SetUp() override {
    // The certificate and key files must exist before the server loads them, and the same
    // certificate is then named as the CA file so that the client accepts the server.
    httpfakes::MakeCertificate(t.path());
    ::setenv("REVERSE_PROXY_CA_FILE", t("/cert.pem").c_str(), 1);
    server_ =
        httpfakes::Server::Https(t("/cert.pem"), t("/key.pem"),
                                 [this](const httpfakes::SeenRequest& r) { return Answer(r); });
    // The port is known only once the server has started, so the host setting comes after it.
    sockets::SetTemp("SET:CloudMonitorHost", "127.0.0.1:" + std::to_string(server_->port()));
    sockets::SetTemp("SET:SYSTEMID", std::string(kUUID));
    sockets::SetTemp("SET:NginxDisableFrontEndSLA", "!nil");
    // "!nil" makes a setting read as not set. With no stored report time, the first pull of a test
    // finds the time in its head reply new.
    sockets::SetTemp("SET:ReverseLighthouseTime", "!nil");
    fs::create_directories(t("/home/zelmar/SQLITE"));
    Sql("CREATE TABLE nginx_services (ID INTEGER PRIMARY KEY, servicename TEXT, hosts TEXT, "
        "enabled INTEGER, type INTEGER, MaintenanceSite INTEGER, zorder INTEGER, monitored "
        "INTEGER, vitrification INTEGER);"
        "CREATE TABLE stream_ports (serviceid INTEGER, port INTEGER, options TEXT, interface "
        "TEXT);");
  }
  // The environment belongs to the whole process, so the variable would otherwise still name this
  // test's certificate in later tests.
  void TearDown() override { ::unsetenv("REVERSE_PROXY_CA_FILE"); }

  // The statement is placed between double quotes on a command line, so it must not contain double
  // quotes itself. The refresh follows every change so that code reading the sites afterwards
  // works from the new rows.
  void Sql(const std::string& sql) {
    Capture("sqlite3 " + t("/home/zelmar/SQLITE/nginx.db") + " \"" + sql + "\"");
    SqliteConns::RefreshNginxAll();
  }

  // Paths must match exactly, system id included, except for packages: any package name gets the
  // same archive, so tests tell packages apart by where they land. Everything else, such as the
  // push and the capture request, is answered with an empty object and status 200.
  httpfakes::Reply Answer(const httpfakes::SeenRequest& r) {
    const std::string id = std::string("/") + kUUID;
    if (r.target == "/head" + id) return {200, {}, head_};
    if (r.target == "/report" + id) return {200, {}, report_};
    if (r.target == "/vitrification/index" + id) return {200, {}, index_};
    if (r.target.starts_with("/vitrification/package" + id + "/")) return {200, {}, package_};
    return {200, {}, "{}"};
  }

  testsupport::TempRoot t;
  std::unique_ptr<httpfakes::Server> server_;
  std::string head_ = R"({"status":false})";
  std::string report_;
  std::string index_ = R"({"time":1,"states":{}})";
  std::string package_;
};

TEST_F(Cloud, PushNamesMonitoredSitesWithCorrectedPortsInThePeersOrder) {
  // Site 1 is the only one expected in the rules: site 2 has no hosts, site 3 is flagged for the
  // showcase only, and site 4 carries both flags but is disabled, so it must be missing from both
  // lists.
  Sql("INSERT INTO nginx_services VALUES (1,'a','www.a.test||alias>b.example.test',1,1,0,1,1,0);"
      "INSERT INTO nginx_services VALUES (2,'b','',1,1,0,2,1,0);"
      "INSERT INTO nginx_services VALUES (3,'c','show.test',1,1,0,3,0,1);"
      "INSERT INTO nginx_services VALUES (4,'d','off.test',0,1,0,4,1,1);"
      "INSERT INTO stream_ports VALUES (1,443,'" +
      Options(R"(a:2:{s:3:"ssl";s:1:"0";s:5:"http2";s:1:"1";})") + "','eth0');");
  PushToCloud();
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, std::string("/init/") + kUUID);
  // ordered_json keeps members as they arrived; the plain json type would sort the keys and hide a
  // wrong order.
  const ordered_json doc = ordered_json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"monitored", "time", "uuid", "rules", "key",
                                            "main_host", "vitrification"}));
  EXPECT_EQ(doc["uuid"], kUUID);
  EXPECT_FALSE(doc["key"].get<std::string>().empty());
  ASSERT_EQ(doc["rules"].size(), 1u) << "the site without names is left out";
  const auto& site = doc["rules"][0];
  EXPECT_EQ(site["serviceid"], 1);
  auto hosts = site["hosts"].get<std::vector<std::string>>();
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"b.example.test", "www.a.test"}));
  // The row stores ssl as "0", but port 443 forces it to 1, and the count is taken after that
  // correction.
  EXPECT_EQ(site["ports"]["count_of_ssl_port"], 1);
  EXPECT_EQ(site["ports"]["is_frontend_ssl"], true);
  EXPECT_EQ(site["ports"]["ports"][0]["Ssl"], 1);
  EXPECT_EQ(site["ports"]["ports"][0]["Http2"], 1);
  EXPECT_EQ(site["ports"]["ports"][0]["Interface"], "eth0");
  ASSERT_EQ(doc["vitrification"].size(), 1u);
  EXPECT_EQ(doc["vitrification"][0]["serviceid"], 3);
  // Site 3 has no rows in stream_ports, and an empty port list travels as null, not as an empty
  // array.
  EXPECT_TRUE(doc["vitrification"][0]["ports"]["ports"].is_null());
}

// The corrections build on each other: port 80 loses TLS, and without TLS it loses HTTP/2 too. On
// 8443 with all three options set, HTTP/2 stays and SPDY becomes 0; without HTTP/2, SPDY is kept.
TEST_F(Cloud, PortCorrections) {
  struct Case {
    const char* name;
    std::int64_t port;
    const char* options;
    std::int64_t ssl, http2, spdy;
  } cases[] = {
      {"Port443ForcesTls", 443, R"(a:2:{s:3:"ssl";s:1:"0";s:5:"http2";s:1:"1";})", 1, 1, 0},
      {"Port80ForbidsTlsAndHttp2", 80, R"(a:2:{s:3:"ssl";s:1:"1";s:5:"http2";s:1:"1";})", 0, 0, 0},
      {"Http2WithoutTlsIsOff", 8080, R"(a:2:{s:3:"ssl";s:1:"0";s:5:"http2";s:1:"1";})", 0, 0, 0},
      {"Http2SwitchesSpdyOff", 8443,
       R"(a:3:{s:3:"ssl";s:1:"1";s:5:"http2";s:1:"1";s:4:"spdy";s:1:"1";})", 1, 1, 0},
      {"SpdyStaysWithoutHttp2", 8443, R"(a:2:{s:3:"ssl";s:1:"1";s:4:"spdy";s:1:"1";})", 1, 0, 1},
      {"UndecodableOptionsCountAsEmpty", 8081, nullptr, 0, 0, 0},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    // "%%%" is not valid Base64, so this port must come back with every option at 0 instead of
    // being dropped.
    const std::string opts = c.options ? Options(c.options) : "%%%";
    Sql("INSERT INTO stream_ports VALUES (" + std::to_string(id) + "," + std::to_string(c.port) +
        ",'" + opts + "','');");
    auto db = SqliteConns::NginxConnectRO();
    ASSERT_TRUE(db);
    const PortConfig pc = parsePorts(**db, id);
    ASSERT_EQ(pc.ports.size(), 1u) << c.name;
    EXPECT_EQ(pc.ports[0].Ssl, c.ssl) << c.name;
    EXPECT_EQ(pc.ports[0].Http2, c.http2) << c.name;
    EXPECT_EQ(pc.ports[0].Spdy, c.spdy) << c.name;
    // Each service here has a single port, so the count equals that port's corrected ssl value.
    EXPECT_EQ(pc.count_of_ssl_port, c.ssl) << c.name;
    // A new service id per case keeps earlier rows out of the result, which the check for exactly
    // one port depends on.
    ++id;
  }
}

TEST_F(Cloud, NewReportIsUnpackedWithoutScriptsAndShowcasesStayInsideTheirTree) {
  head_ = R"({"status":true,"time":1234,"size":1})";
  // Paths in the report begin with the service id, so these land in folder 7 of the report
  // directory. Both PHP names must be skipped without stopping the members after them, which is
  // why z.json comes last.
  report_ = MakeTgz(t("/r.tgz"), {{"7/index.html", "report"},
                                  {"7/x.php", "<?php"},
                                  {"7/y.php.png", "<?php"},
                                  {"7/data/z.json", "{}"}});
  package_ = MakeTgz(t("/p.tgz"), {{"html/index.html", "copy"}});
  index_ = R"({"time":5,"states":{"7":{"errstr":"","status":true,"Hosts":{
      "www.a.test":{"packageSize":10,"package":"p.tgz"},
      "quiet.test":{"packageSize":0,"package":"q.tgz"},
      "evil.test":{"packageSize":10,"package":"../../x.tgz"},
      "..":{"packageSize":10,"package":"d.tgz"}}},
      "../8":{"Hosts":{"h.test":{"packageSize":10,"package":"p.tgz"}}}}})";
  GetCloud();
  const std::string dir = t(kReportDir);
  EXPECT_EQ(ReadFile(dir + "/7/index.html"), "report");
  EXPECT_EQ(ReadFile(dir + "/7/data/z.json"), "{}");
  EXPECT_FALSE(fs::exists(dir + "/7/x.php"));
  EXPECT_FALSE(fs::exists(dir + "/7/y.php.png"));
  // The index is stored byte for byte as received, line breaks included.
  EXPECT_EQ(ReadFile(dir + "/vitrification.json"), index_);
  EXPECT_EQ(sockets::GET_INFO_INT("ReverseLighthouseTime"), 1234);
  const std::string tree = t(kShowcaseDir);
  EXPECT_EQ(ReadFile(tree + "/7/www.a.test/html/index.html"), "copy");
  EXPECT_FALSE(fs::exists(tree + "/7/quiet.test"));
  EXPECT_EQ(Capture("find " + t("/") + " -name 'x.tgz' -o -name 'd.tgz'"), "");
  EXPECT_FALSE(fs::exists(t("/home/nginx/8")));

  // The same time again downloads nothing.
  const std::size_t before = server_->seen().size();
  GetCloud();
  auto after = server_->seen();
  // Only requests made by the second pull are examined, and others may still occur: just the
  // report path is forbidden, because the head reply repeats the stored time 1234.
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_NE(after[i].target, std::string("/report/") + kUUID);
  }

  const VitrificationStatus status = VitrificationsStatus(7);
  // The index sent true for site 7, yet the local view leaves the overall status false and marks
  // only the host as present.
  EXPECT_FALSE(status.status);
  ASSERT_EQ(status.Hosts.count("www.a.test"), 1u);
  EXPECT_TRUE(status.Hosts.at("www.a.test").status);
  EXPECT_EQ(VitrificationsStatus(9).errstr, t(kShowcaseDir) + "/9 no such directory");
  RemoveReportByServiceid(7);
  EXPECT_FALSE(fs::exists(dir + "/7"));
}

TEST_F(Cloud, HostileReportsWriteNothingOutsideTheirTarget) {
  fs::create_directories(t("/outside"));
  const std::vector<std::vector<Member>> archives = {
      {{"7/ok.html", "x"}, {"../x", "escaped"}},
      {{"7/link", t("/outside"), true}, {"7/link/x", "escaped"}},
      {{"7/up", "../../../../outside", true}, {"7/up/y", "escaped"}},
  };
  std::int64_t time = 100;
  for (const auto& members : archives) {
    // The time rises with each archive, 101, 102, 103. With a repeated time the report would not
    // be downloaded, and the checks would pass without the archive ever being opened.
    head_ = R"({"status":true,"time":)" + std::to_string(++time) + "}";
    report_ = MakeTgz(t("/r.tgz"), members);
    GetCloud();
    // "../x" taken from the report directory would land here, one level above it.
    EXPECT_FALSE(fs::exists(t("/usr/share/zelmar-core/ressources/logs/x")));
    EXPECT_TRUE(fs::is_empty(t("/outside")));
  }
}

TEST_F(Cloud, CaptureRequestReportsItsOutcome) {
  const std::string progress = t("/usr/share/zelmar-core/ressources/logs/web/vitrification.4.run");
  Vitrification::NotifyCloud(4);
  EXPECT_NE(ReadFile(progress).find("\"100\""), std::string::npos) << ReadFile(progress);
  EXPECT_EQ(server_->seen().back().target, std::string("/vitrification/run/") + kUUID + "/4");
  EXPECT_EQ(server_->seen().back().Get("Accept"), "application/json");
  // Nothing is expected to listen on port 1, so the connection fails and the same progress file
  // must now report the error.
  sockets::SetTemp("SET:CloudMonitorHost", "127.0.0.1:1");
  Vitrification::NotifyCloud(4);
  EXPECT_NE(ReadFile(progress).find("\"15\""), std::string::npos) << ReadFile(progress);
  EXPECT_NE(ReadFile(progress).find("{error} "), std::string::npos) << ReadFile(progress);
}

TEST_F(Cloud, WithoutHostNothingIsAsked) {
  // A monitored site and a new report time give both push and pull something to do, so the missing
  // host is the only reason for silence. The capture request still writes that reason to its
  // progress file.
  Sql("INSERT INTO nginx_services VALUES (1,'a','www.a.test',1,1,0,1,1,0);");
  sockets::SetTemp("SET:CloudMonitorHost", "!nil");
  head_ = R"({"status":true,"time":99})";
  PushToCloud();
  GetCloud();
  Vitrification::NotifyCloud(4);
  EXPECT_TRUE(server_->seen().empty());
  EXPECT_NE(ReadFile(t("/usr/share/zelmar-core/ressources/logs/web/vitrification.4.run"))
                .find("cloud monitoring host not set"),
            std::string::npos);
}

}  // namespace
}  // namespace CloudMonitor
