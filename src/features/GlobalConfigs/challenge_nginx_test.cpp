// The challenge and trap scripts as the main configuration build writes
// them, run by the real nginx: a site with the challenge variables, address
// rules and a trap location, a loopback backend, curl as the browser, and
// permits and passes signed here with openssl under the BOT_SECRET given to
// nginx.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/exec.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "features/GlobalConfigs/challenge.h"
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/GlobalConfigs/services.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"

namespace GlobalConfigs {
namespace {

using testsupport::Capture;
using testsupport::ReadFile;

constexpr const char* kSecret = "test-secret-4d1b0f3a9c7e6b2d5a8f1e0c3b6a9d2e";
// The ports are fixed, so two of these tests cannot run at once in the same network namespace.
constexpr int kSitePort = 18612;
constexpr int kBackendPort = 18613;
// Site b.test: strict digest check, no lifetime, no cookie name.
constexpr int kStrictPort = 18615;
// The TLS twin of kStrictPort, served by the same server block, so that the Secure attribute can
// be compared over http and https.
constexpr int kStrictTlsPort = 18616;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lower-case hex HMAC-SHA-256 (with a key) or SHA-256 of `text`, by openssl.
std::string Digest(const std::string& text, const std::string& key = "") {
  // An empty key selects the plain digest, so this helper cannot compute an HMAC under an empty
  // key.
  const std::string hmac = key.empty() ? "" : " -hmac " + futils::ShellQuote(key);
  // printf %s adds no newline; with one, the digest would cover an extra byte and never match what
  // the scripts compute.
  const std::string out =
      Capture("printf %s " + futils::ShellQuote(text) + " | openssl dgst -sha256" + hmac);
  // openssl puts a label ending in "= " before the hex digits. If that mark is absent, the raw
  // output is returned, so an openssl error shows up in the failing assertion.
  const auto eq = out.rfind("= ");
  return eq == std::string::npos ? out : std::string(futils::Trim(out.substr(eq + 2)));
}

// The raw HMAC-SHA-256 as URL-safe base64 without padding.
std::string UrlSafeBase64Hmac(const std::string& text, const std::string& key) {
  // The 32 raw bytes become 44 base64 characters ending in one '=', so 43 are left. "-w0" keeps
  // them on one line, and tr swaps '+' and '/' for '-' and '_'.
  return std::string(futils::Trim(
      Capture("printf %s " + futils::ShellQuote(text) + " | openssl dgst -sha256 -binary -hmac " +
              futils::ShellQuote(key) + " | base64 -w0 | tr '+/' '-_' | tr -d '='")));
}

// The pass cookie value the verifier would issue for `nonce` at `ts`.
std::string Pass(const std::string& nonce, std::int64_t ts, const std::string& key = kSecret) {
  // The signature covers the whole token "nonce:sha256(nonce):ts", not just the nonce, so a
  // changed timestamp invalidates the pass. The dot divides token and signature.
  const std::string token = nonce + ":" + Digest(nonce) + ":" + std::to_string(ts);
  return token + "." + Digest(token, key);
}

// Gives each test its own root tree, log and stub backend. A test that needs nginx calls StartSite
// first, which builds the configuration, adds two sites and launches the server; the request
// helpers then talk to it through curl.
class ChallengeNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(t("/home/zelmar/SQLITE"));
    ASSERT_TRUE(rplog::Setup(false));
    // nginx's workers (www-data) walk down to the scripts.
    ::chmod(t.path().c_str(), 0755);
    // Must precede Build, which writes the challenge scripts only through this hook.
    RegisterChallengeHooks();
  }
  void TearDown() override {
    const std::int64_t pid = futils::StrToInt64(ReadFile(t("/run/nginx.pid")));
    // The check keeps kill away from process 1 and from zero or negative numbers, which would
    // signal whole process groups. SIGQUIT lets nginx finish open requests before it exits.
    if (pid > 1) ::kill(static_cast<pid_t>(pid), SIGQUIT);
    // The hook is global and would otherwise stay set for tests after this fixture.
    LuaChallenge.Reset();
    // TearDown runs before the members are destroyed, so the databases are closed while the tree
    // under t still exists.
    dbpool::CloseAll();
  }

  std::string DaemonLog() {
    // Buffered messages must reach the file first; otherwise the check that the key is absent from
    // the log could pass too early.
    rplog::Flush();
    return ReadFile(t("/var/log/reverse-proxy.log"));
  }
  // Both sites write to this one file, so messages from b.test are found here as well.
  std::string ErrorLog() const { return ReadFile(t("/var/log/nginx/site12.error.log")); }

  // Site 12 (a.test): the challenge head lines written by hand, address
  // rules denying 127.0.0.5, a trap location, and location / built by the
  // reverse-proxy writer's merge of the server's checks with the gate.
  void StartSite(const std::string& secret = kSecret) {
    // The build comes first: it creates the tree's nginx configuration and the keyed scripts that
    // the sites below refer to.
    ASSERT_TRUE(Build(false)) << DaemonLog();
    {
      auto db = SqliteConns::NginxConnectRW();
      ASSERT_TRUE(db);
      ASSERT_TRUE((*db)->Exec(
          "CREATE TABLE IF NOT EXISTS ngx_stream_access_module (ID INTEGER PRIMARY KEY "
          "AUTOINCREMENT, zorder INTEGER, serviceid INTEGER, allow INTEGER, item text)"));
      // A row for service 12 with allow 0, which denies the address. It must be stored before
      // StreamAccess builds the site's rules from the table.
      ASSERT_TRUE(
          (*db)->Exec("INSERT INTO ngx_stream_access_module (zorder,serviceid,allow,item) VALUES "
                      "(1,12,0,'127.0.0.5')"));
    }
    NginxStructs::NginxSingleMainConf site;
    site.ID = 12;
    site.Type = 2;
    site.JsBC = 1;
    site.BasePath = t("/etc/nginx");
    auto rules = ConfiguratorMaps::StreamAccess(site);
    nginxsites::WriteSideFiles(site.BasePath, rules.side_files);
    // nginx's default level, error, would drop messages of lower severity; info keeps them for the
    // tests that search this log.
    nginxsites::ContextText server("\terror_log " + t("/var/log/nginx/site12.error.log") +
                                   " info;");
    server.Add(nginxsites::ContextText(rules.access, rules.text));
    const std::string server_level = server.Render("\t");
    // Guards the premise of the setup: the address rules must come out as an access-phase Lua
    // block, or the merge with the gate would not be exercised.
    ASSERT_TRUE(Has(server_level, "access_by_lua_block")) << server_level;
    // A check of the proxy body after the gate, as the session-cookie block
    // is: it runs only when the gate passes by returning.
    nginxsites::ContextText proxy_body;
    // The header is a marker: it appears in an answer only if the code behind the gate ran, which
    // the browser test checks.
    proxy_body.Add(nginxsites::LuaBlockCheck({"\t\tngx.header[\"X-Chain\"] = \"after-gate\""}));
    proxy_body.Add("\tproxy_pass http://127.0.0.1:" + std::to_string(kBackendPort) + ";");
    // The merge returns two parts: the body, written to an included file, and the gate line, which
    // goes straight into location / ahead of that include.
    const auto root =
        ConfiguratorReverseProxySingle::MergeRootLocation(site, server, "", proxy_body);
    testsupport::WriteFile(t("/etc/nginx/root-directives/12.conf"), root.body);

    const std::string lua = t("/etc/nginx/lua");
    const nginxsites::NamedText trap_script = LuaTrapFiles(12);
    nginxsites::WriteSideFiles({}, {trap_script});
    // LuaTrapFiles gives the live path, so it is mapped into the test tree before nginx is told to
    // load it.
    const std::string trap = futils::Root(trap_script.name);
    const std::string conf =
        "server {\n\tlisten 127.0.0.1:" + std::to_string(kSitePort) +
        ";\n\tserver_name a.test;\n"
        "\tset $bd_enable 1;\n\tset $bd_cookie_name \"bdpassed12_docs\";\n"
        "\tset $bd_max_age 7200;\n"
        "\tset $bd_skip_ext \"js,css,svg,png,jpg,jpeg,gif,ico,webp,woff,woff2,pdf\";\n"
        "\tset $bd_safe_prefixes \"/health,/sitemap.xml,/robots.txt,/public/\";\n"
        "\tset $bd_skip_methods \"OPTIONS,HEAD\";\n\tset $bd_exempt_ips \"127.0.0.2/31\";\n"
        "\tset $bd_digest_relaxed 1;\n"
        "\tlocation = /challenge.html {\n\t\texpires -1;\n"
        "\t\tadd_header Cache-Control \"no-store\";\n\t\tdefault_type text/html;\n"
        "\t\tcontent_by_lua_file " +
        lua +
        "/challenge.lua;\n\t}\n"
        "\tlocation = /challenge-verify.html {\n"
        "\t\tif ($request_method != POST) {\n\t\t\treturn 405;\n\t\t}\n"
        "\t\tdefault_type text/plain;\n\t\texpires -1;\n"
        "\t\tadd_header Cache-Control \"no-store\";\n"
        "\t\tcontent_by_lua_file " +
        lua + "/challenge_verify.lua;\n\t}\n" + server_level +
        "\n\tlocation = /trap/wp-login.php {\n\t\taccess_by_lua_file " + trap +
        ";\n\t}\n\tlocation / {\n" + root.gate_line + "\n\t\tinclude " +
        t("/etc/nginx/root-directives/12.conf") + ";\n\t}\n}\n";
    testsupport::WriteFile(t("/etc/nginx/reverse.d/0-12.conf"), conf);

    const std::string cert = t("/cert.pem");
    const std::string key = t("/key.pem");
    // A self-signed certificate is enough because curl is called with -k. "-nodes" leaves the key
    // unencrypted, so nginx can start without asking for a passphrase.
    Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=b.test -keyout " + key +
            " -out " + cert + " 2>&1");
    // This server sets none of the $bd_ variables, which makes the verifier use its defaults. Curl
    // sends "Host: a.test" here too, but b.test still answers, being the only server on these
    // ports.
    testsupport::WriteFile(
        t("/etc/nginx/reverse.d/0-13.conf"),
        "server {\n\tlisten 127.0.0.1:" + std::to_string(kStrictPort) + ";\n\tlisten 127.0.0.1:" +
            std::to_string(kStrictTlsPort) + " ssl;\n\tserver_name b.test;\n\tssl_certificate " +
            cert + ";\n\tssl_certificate_key " + key + ";\n\terror_log " +
            t("/var/log/nginx/site12.error.log") +
            " info;\n\tlocation = /challenge-verify.html {\n\t\tcontent_by_lua_file " + lua +
            "/challenge_verify.lua;\n\t}\n}\n");

    // The site's texts are Lua: as the site writer does for such a site,
    // Lua is loaded into the tree built without it.
    ASSERT_TRUE(LoadLua(false));
    futils::RunSpec spec;
    // "-e" covers messages from before the configuration is read, and "-g" places the pid file
    // where TearDown looks for it.
    spec.argv = {"/usr/sbin/nginx",
                 "-c",
                 t("/etc/nginx/nginx.conf"),
                 "-e",
                 t("/var/log/nginx/error.log"),
                 "-g",
                 "pid " + t("/run/nginx.pid") + ";"};
    spec.extra_env = {"BOT_SECRET=" + secret};
    spec.timeout = std::chrono::seconds(60);
    // The launched process returns once nginx is in the background. Its listening sockets are open
    // by then, so the tests can send requests without waiting.
    const auto started = futils::RunProcess(spec);
    ASSERT_TRUE(started.ok()) << started.output << "\n" << conf;
    ASSERT_TRUE(backend_.ok());
  }

  // curl's answer: the status line's code, the headers and the body.
  std::string Curl(const std::string& args) const {
    return Capture("curl -s --max-time 20 -H 'Host: a.test' " + args + " 2>&1");
  }
  std::string Code(const std::string& args) const {
    // The body is thrown away and only the three-digit status is printed, so callers can compare
    // the whole output.
    return Curl("-o /dev/null -w '%{http_code}' " + args);
  }
  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(kSitePort) + path;
  }
  // POSTs a verify request; the cookie "bdpermit" is added when not empty.
  std::string Verify(const std::string& body, const std::string& permit = "",
                     const std::string& url = Url("/challenge-verify.html")) const {
    // The permit goes in as given; a caller has to percent-encode its separators itself, as with
    // "%7C" for '|'.
    const std::string cookie =
        permit.empty() ? "" : "-b " + futils::ShellQuote("bdpermit=" + permit) + " ";
    // "-i" puts the status line and headers before the body, as the callers' checks expect;
    // "--data-binary" sends the JSON unchanged.
    return Curl("-i -X POST -H 'Content-Type: application/json' " + cookie + "--data-binary " +
                futils::ShellQuote(body) + " " + url);
  }
  static std::string Body(const std::string& nonce, const std::string& digest, std::int64_t ts,
                          const std::string& sig) {
    // Nothing is escaped, so the arguments must be plain text. The timestamp is sent as a JSON
    // string, not a number.
    return "{\"nonce\":\"" + nonce + "\",\"digest\":\"" + digest + "\",\"ts\":\"" +
           std::to_string(ts) + "\",\"sig\":\"" + sig + "\"}";
  }

  nginxtest::NginxRoot t;
  // Started with each fixture, even where nginx is not. Its body "stub GET / ..." shows that a
  // request got past the gate.
  testsupport::StubHttpServer backend_{kBackendPort};
};

TEST_F(ChallengeNginxTest, MainBuildWritesKeyedScriptsOnceKeyedAndNeverLogsTheKey) {
  (void)sockets::SET_INFO_STR(std::string(kChallengeKeySetting), "");
  // With the setting emptied above, this build has to draw a new key.
  ASSERT_TRUE(Build(false)) << DaemonLog();
  const std::string key = sockets::GET_INFO_STR(std::string(kChallengeKeySetting));
  EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{64}")) << key;
  // The staging build has to keep the key already drawn: a new one would make passes signed under
  // the old key invalid.
  ASSERT_TRUE(Build(true)) << DaemonLog();
  EXPECT_EQ(sockets::GET_INFO_STR(std::string(kChallengeKeySetting)), key);

  for (const char* path :
       {"/etc/nginx/lua/challenge.lua", "/etc/nginx/lua/challenge_verify.lua",
        "/etc/nginx/lua/access_gate.lua", "/usr/share/nginx/lualib/resty/bot_secret.lua"}) {
    const std::string file = t(path);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << path;
    // The mask drops the file type but keeps the set-id and sticky bits, so an unexpected special
    // bit fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(st.st_uid, 0u) << path;
    // Group id 33 is www-data on Debian systems; together with the root owner, this needs the test
    // to run as root.
    EXPECT_EQ(st.st_gid, 33u) << path << ": group www-data";
    // The surrounding quotes matter: the key must stand in the script as a complete string
    // literal, not as part of a longer one.
    EXPECT_TRUE(Has(ReadFile(file), "\"" + key + "\"")) << path;
    // "-bl" compiles the file and lists its bytecode without running it, so a syntax error is
    // found without nginx.
    EXPECT_EQ(Capture("luajit -bl " + futils::ShellQuote(file) + " >/dev/null 2>&1 && echo ok"),
              "ok\n")
        << path;
  }
  // The staging build wrote no copy into its own tree.
  EXPECT_FALSE(std::filesystem::exists(t("/etc/nginx-temp/builder/lua/challenge.lua")));
  EXPECT_FALSE(Has(DaemonLog(), key));
}

TEST_F(ChallengeNginxTest, BrowserExchangeIssuesPassThatReachesBackend) {
  StartSite();
  const std::string first = Curl("-i " + Url("/"));
  EXPECT_TRUE(first.starts_with("HTTP/1.1 302")) << first;
  // The \S* accepts a relative target as well as one that nginx has completed with scheme and
  // host.
  EXPECT_TRUE(RE2::PartialMatch(first, "(?m)^Location: \\S*/challenge\\.html\\r$")) << first;
  EXPECT_EQ(Code("-I " + Url("/")), "200") << "HEAD is never challenged";

  const std::string page = Curl("-i " + Url("/challenge.html"));
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_TRUE(Has(page, "Content-Type: text/html; charset=utf-8")) << page;
  std::string nonce, ts, sig;
  // Reads the permit from the page's script, as a browser would hold it: a nonce of 32 hex digits,
  // a decimal timestamp and a signature of 64 hex digits.
  ASSERT_TRUE(RE2::PartialMatch(page,
                                "var N = strip\\(\"([0-9a-f]{32})\"\\), T = "
                                "strip\\(\"([0-9]+)\"\\), S = strip\\(\"([0-9a-f]{64})\"\\)",
                                &nonce, &ts, &sig))
      << page;
  // The permit signs "nonce|ts", while a pass signs a longer token joined with colons, so the one
  // signature cannot stand in for the other.
  EXPECT_EQ(sig, Digest(nonce + "|" + ts, kSecret)) << "signed under BOT_SECRET";

  // The expected answer to the challenge is the SHA-256 of the nonce; timestamp and signature go
  // back as they came.
  const std::string answer = Verify(Body(nonce, Digest(nonce), std::stoll(ts), sig));
  ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer << ErrorLog();
  EXPECT_TRUE(answer.ends_with("\r\n\r\nOK\n")) << answer;
  std::string cookie;
  ASSERT_TRUE(RE2::PartialMatch(answer, "(?m)^Set-Cookie: ([^\\r]*)\\r$", &cookie)) << answer;
  // Name and Max-Age come from $bd_cookie_name and $bd_max_age. No Secure attribute is expected,
  // since this site is reached over plain http.
  EXPECT_TRUE(RE2::FullMatch(cookie,
                             "bdpassed12_docs=[0-9a-f]{32}:[0-9a-f]{64}:[0-9]+\\.[0-9a-f]{64}; "
                             "Path=/; Max-Age=7200; HttpOnly; SameSite=Lax"))
      << cookie;
  EXPECT_TRUE(
      Has(ErrorLog(), "[bd] verify OK; cookie issuing: bdpassed12_docs (digest_relaxed=1)"));
  // "bdpassed12_docs=" is 16 characters long, so the slice starts at the value: 32 digits of
  // nonce, the colon and the first 7 digits of the digest.
  EXPECT_FALSE(Has(ErrorLog(), cookie.substr(16, 40))) << "the pass itself is never logged";

  // Keeps only "name=value", which is what a browser sends back; the attributes after the first
  // ';' are not part of the cookie.
  const std::string pass = cookie.substr(0, cookie.find(';'));
  const std::string through = Curl("-i -b " + futils::ShellQuote(pass) + " " + Url("/"));
  EXPECT_TRUE(through.ends_with("\r\n\r\nstub GET / X-Real-IP=\n")) << through;
  EXPECT_TRUE(Has(through, "\r\nX-Chain: after-gate\r\n")) << through;
}

// The gate's other ways through, and the passes it refuses, from passes and
// permits signed here.
TEST_F(ChallengeNginxTest, GateLetsThroughOnlyValidFreshPassesAndExemptRequests) {
  StartSite();
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const std::int64_t now = std::time(nullptr);
  // The wanted status tells which stage answered: 200 means let through, 302 sent to the
  // challenge, 403 refused by the address rules and 405 a wrong method at the verifier. The path
  // cases mark the limits of the extension list: "/app/MAIN.JS" matches despite its capitals, but
  // in "/app/main.js/x" the extension no longer ends the path.
  const struct {
    const char* name;
    std::string args;
    std::string want;
  } cases[] = {
      {"fresh pass", "-b bdpassed12_docs=" + Pass(nonce, now - 10) + " " + Url("/"), "200"},
      {"pass older than its lifetime",
       "-b bdpassed12_docs=" + Pass(nonce, now - 7300) + " " + Url("/"), "302"},
      {"pass signed under another key",
       "-b bdpassed12_docs=" + Pass(nonce, now - 10, "another-key") + " " + Url("/"), "302"},
      {"arbitrary cookie", "-b bdpassed12_docs=abc.def " + Url("/"), "302"},
      {"OPTIONS", "-X OPTIONS " + Url("/"), "200"},
      {"listed extension in capitals", Url("/app/MAIN.JS"), "200"},
      {"listed extension followed by a segment", Url("/app/main.js/x"), "302"},
      {"safe prefix", Url("/public/a"), "200"},
      {"member of the exempt network", "--interface 127.0.0.3 " + Url("/"), "200"},
      {"outside the exempt network", "--interface 127.0.0.1 " + Url("/"), "302"},
      // The address rules run before the gate in location /.
      {"client denied by the address rules", "--interface 127.0.0.5 " + Url("/"), "403"},
      {"GET of the verifier", Url("/challenge-verify.html"), "405"},
  };
  // EXPECT lets the remaining cases run after a failure, and the name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(Code(c.args), c.want) << c.name;
}

TEST_F(ChallengeNginxTest, VerifierRefusesStaleForgedOrIncompletePermits) {
  StartSite();
  const std::string nonce = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
  const std::int64_t now = std::time(nullptr);
  // Signs whatever timestamp it is given, so the case 301 seconds old carries a correct signature
  // and can fail only by its age.
  auto permit = [&](std::int64_t ts) { return Digest(nonce + "|" + std::to_string(ts), kSecret); };
  const std::string digest = Digest(nonce);
  // Most cases spoil one part of a good permit, and the logged text shows which check refused it.
  // The last case has both a bad timestamp and a bad signature and expects the timestamp message,
  // so age is tested before the signature. In the cookie case the digest belongs to the cookie's
  // nonce, and the body's own nonce and signature would fail if they were used.
  const struct {
    const char* name;
    std::string body;
    std::string cookie;
    std::string status;
    std::string logged;
  } cases[] = {
      {"301 s old", Body(nonce, digest, now - 301, permit(now - 301)), "", "403",
       "[bd] stale/invalid ts:" + std::to_string(now - 301) + " now="},
      // Well inside the 300 s: a busy machine may take seconds per case.
      {"240 s old", Body(nonce, digest, now - 240, permit(now - 240)), "", "200", "[bd] verify OK"},
      {"signed under another key",
       Body(nonce, digest, now, Digest(nonce + "|" + std::to_string(now), "other")), "", "403",
       "[bd] sig(hex) mismatch got="},
      {"missing signature", Body(nonce, digest, now, ""), "", "403",
       "[bd] missing required permit fields; cookie= body={"},
      {"digest of 63 hex digits", Body(nonce, digest.substr(1), now, permit(now)), "", "403",
       "[bd] digest relaxed but not valid hex64:"},
      {"signature as URL-safe base64 without padding",
       Body(nonce, digest, now, UrlSafeBase64Hmac(nonce + "|" + std::to_string(now), kSecret)), "",
       "200", "[bd] verify OK"},
      {"the cookie's permit counts, the body's is ignored",
       Body("ffffffffffffffffffffffffffffffff", digest, now, "bad"),
       nonce + "%7C" + std::to_string(now) + "%7C" + permit(now), "200", "[bd] verify OK"},
      {"control bytes in a logged value are escaped",
       "{\"nonce\":\"a\",\"ts\":\"1\\r\\nforged\",\"sig\":\"b\"}", "", "403",
       "[bd] stale/invalid ts:1\\x0d\\x0aforged now="},
  };
  for (const auto& c : cases) {
    const std::string answer = Verify(c.body, c.cookie);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + c.status)) << c.name << "\n" << answer;
    // The log is polled because another process writes it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return Has(ErrorLog(), c.logged); })) << c.name << "\n"
                                                                                   << ErrorLog();
  }
  // A raw body is cut to 512 bytes in the log.
  const std::string big = "{\"pad\":\"" + std::string(2000, 'x') + "\"}";
  // The body holds none of the permit fields, so it is refused with the message that quotes the
  // raw body.
  EXPECT_TRUE(Verify(big).starts_with("HTTP/1.1 403"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Has(ErrorLog(), "body={\"pad\":\"x"); }));
  // The opening {"pad":" takes 8 of the 512 bytes, which leaves 504 times 'x'. The comma is where
  // nginx adds its own details to the message, so it proves that the text was cut exactly there.
  EXPECT_TRUE(Has(ErrorLog(), "body={\"pad\":\"" + std::string(512 - 8, 'x') + ",")) << ErrorLog();
}

// A site without the challenge head's values: strict digest check, the
// default cookie name and lifetime; over https the pass is Secure.
TEST_F(ChallengeNginxTest, StrictVerifierWithDefaults) {
  StartSite();
  const std::string nonce = "abcdef0123456789abcdef0123456789";
  const std::int64_t now = std::time(nullptr);
  const std::string sig = Digest(nonce + "|" + std::to_string(now), kSecret);
  const std::string http =
      "http://127.0.0.1:" + std::to_string(kStrictPort) + "/challenge-verify.html";
  const std::string https =
      "-k https://127.0.0.1:" + std::to_string(kStrictTlsPort) + "/challenge-verify.html";
  // The pattern stops before the end of the line on purpose. The http check appends the line end,
  // which rules out a Secure attribute, and the https check appends "; Secure".
  const std::string cookie_form =
      "(?m)^Set-Cookie: bdpassed=[0-9a-f]{32}:[0-9a-f]{64}:[0-9]+\\.[0-9a-f]{64}; Path=/; "
      "Max-Age=1800; HttpOnly; SameSite=Lax";

  std::string upper = nonce;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The digest is taken over the upper-case nonce while the permit names the lower-case one: the
  // strict check accepts more than one spelling of the nonce.
  const std::string accepted = Verify(Body(nonce, Digest(upper), now, sig), "", http);
  EXPECT_TRUE(accepted.starts_with("HTTP/1.1 200")) << accepted << ErrorLog();
  EXPECT_TRUE(RE2::PartialMatch(accepted, cookie_form + "\\r$")) << accepted;

  // The digest of "x" has 64 proper hex digits, so the relaxed check of a.test would take it; only
  // the comparison with the nonce refuses it.
  const std::string wrong = Verify(Body(nonce, Digest("x"), now, sig), "", http);
  EXPECT_TRUE(wrong.starts_with("HTTP/1.1 403")) << wrong;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    return Has(ErrorLog(), "[bd] digest mismatch expected any of=" + Digest(nonce));
  })) << ErrorLog();

  // Same nonce, timestamp and signature as before, now over TLS; only the Secure attribute should
  // differ.
  const std::string secure = Verify(Body(nonce, Digest(nonce), now, sig), "", https);
  EXPECT_TRUE(RE2::PartialMatch(secure, cookie_form + "; Secure\\r$")) << secure;
}

// An nginx whose BOT_SECRET is empty signs and checks with the key of the
// setting, which the main build drew.
TEST_F(ChallengeNginxTest, EmptyBotSecretFallsBackToTheSettingKey) {
  StartSite("");
  // Read after StartSite, because the build inside it may be what draws the key.
  const std::string key = sockets::GET_INFO_STR(std::string(kChallengeKeySetting));
  // Stops the test if no key was stored; Digest would take an empty key as a request for a plain
  // hash and blur the cause.
  ASSERT_EQ(key.size(), 64u);
  const std::string nonce = "c0ffee00c0ffee00c0ffee00c0ffee00";
  const std::int64_t now = std::time(nullptr);
  EXPECT_TRUE(
      Verify(Body(nonce, Digest(nonce), now, Digest(nonce + "|" + std::to_string(now), key)))
          .starts_with("HTTP/1.1 200"))
      << ErrorLog();
  // Tests the gate as well as the verifier, since each script has to fall back to the same key on
  // its own.
  EXPECT_EQ(Code("-b bdpassed12_docs=" + Pass(nonce, now, key) + " " + Url("/")), "200");
  // The counterpart: kSecret was not given to this nginx, so a pass signed under it is sent back
  // to the challenge.
  EXPECT_EQ(Code("-b bdpassed12_docs=" + Pass(nonce, now, kSecret) + " " + Url("/")), "302");
}

TEST_F(ChallengeNginxTest, TrapLocationAnswers500AndLogsTheRequest) {
  StartSite();
  // An empty -A makes curl leave out the User-Agent header, so the script has to cope with a
  // missing value and log it as an empty string.
  EXPECT_EQ(Code("-A '' " + Url("/trap/wp-login.php?x=1")), "500");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return Has(ErrorLog(), "trap_acl_78: {"); }))
      << ErrorLog();
  const std::string log = ErrorLog();
  EXPECT_TRUE(Has(log, "\"server_id\":12")) << log;
  EXPECT_TRUE(Has(log, "\"user_agent\":\"\"")) << log;
  EXPECT_TRUE(Has(log, "\"src_ip\":\"127.0.0.1\"")) << log;
  EXPECT_TRUE(Has(log, "\"host\":\"a.test\"")) << log;
  // The logged query is the full request target, path included, and its slashes appear as "\/"
  // because the JSON text escapes them.
  EXPECT_TRUE(Has(log, "\"query\":\"\\/trap\\/wp-login.php?x=1\"")) << log;
}

}  // namespace
}  // namespace GlobalConfigs
