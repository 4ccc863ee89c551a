/*
 * Checks the text that Build and ClientCertificate return, the files they write, and whether nginx
 * accepts the result. The fixture prepares a temporary root with a default certificate and a
 * database holding the authority and ban tables; tests start from TlsSite and change single
 * fields. Golden comparisons go through Tagless where the text contains a caller tag. The later
 * tests run real openssl, nginx and curl commands, so these programs must be installed. Hooks are
 * process-wide, so tests that fill them reset them afterwards.
 */
#include "tls/SSLDirectives/SSLDirectives.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include "control/classcerts/certstore.h"
#include "control/nginxtools/nginxroot_test.h"
#include "core/futils/base64.h"
#include "core/log/log.h"
#include "sites/sitehooks/certificates.h"
#include "sites/sitehooks/head.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/dbpool.h"
#include "support/support.h"
#include "tls/SSLDirectives/client.h"
#include "tls/classcerts/hooks.h"
#include "tls/nginxcert/nginxcert.h"

namespace SSLDirectives {
namespace {

namespace fs = std::filesystem;
using NginxStructs::NginxSingleMainConf;
using testsupport::Capture;
using testsupport::ReadFile;

// The caller tag carries a line number: golden texts say TAG.
std::string Tagless(std::string text) {
  // Matches a file name ending in .cpp followed by a bracket with a function name, a colon and
  // digits, so golden texts survive edits that move code.
  static const re2::RE2 tag(R"([A-Za-z]+\.cpp\[[A-Za-z.]+:[0-9]+\])");
  re2::RE2::GlobalReplace(&text, tag, "TAG");
  return text;
}

// A root with the default certificate and the parameter file already made
// (the key pair by openssl here, so nothing waits for key generation), and
// a site database with the client-certificate tables.
class SSLDirectivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rplog::Setup(false));
    certs_ = t_("/etc/nginx/certificates");
    // openssl does not create directories, so the target must exist before the next command writes
    // the key and the certificate into it.
    fs::create_directories(certs_ + "/default");
    fs::create_directories(t_("/home/zelmar/SQLITE"));
    // The -nodes option leaves the key without a passphrase, so nginx can load it without asking.
    Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=default.test -keyout " +
            certs_ + "/default/privkey.pem -out " + certs_ + "/default/cacert.pem 2>&1");
    // The expected sections name no ssl_dhparam, so the text need not be a real parameter set.
    testsupport::WriteFile(certs_ + "/dhparam.pem", "seeded\n");
    Exec(
        "CREATE TABLE nginx_servers_certs (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
        "CertificateName TEXT, levelenc INTEGER NOT NULL DEFAULT 4096, ca_key TEXT, ca_crt TEXT)");
    Exec(
        "CREATE TABLE nginx_clients_bans (ID INTEGER PRIMARY KEY AUTOINCREMENT, "
        "serviceid INTEGER, enabled INTEGER NOT NULL DEFAULT 1, ClientName text NOT NULL "
        "DEFAULT '')");
  }
  // Closes the pooled handles before t_ is destroyed, so that the next test does not go on with
  // this database.
  void TearDown() override { dbpool::CloseAll(); }

  void Exec(const std::string& sql) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec(sql)) << sql;
  }
  // The ID is given explicitly because a site refers to its authority by that number. The
  // certificate is stored as base64 and comes back decoded in the file that ClientCertificate
  // writes.
  void Authority(std::int64_t id, const std::string& pem) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE(
        (*db)->Exec("INSERT INTO nginx_servers_certs (ID,CertificateName,ca_crt) "
                    "VALUES (?,'ca',?)",
                    id, futils::Base64Encode(pem)));
  }
  // The enabled column is left to its default of 1, so the ban is active at once. Site 0 feeds the
  // second ban map, which a client check writes beside the site's own.
  void Ban(std::int64_t site, const std::string& name) {
    auto db = SqliteConns::NginxConnectRW();
    ASSERT_TRUE((*db)->Exec("INSERT INTO nginx_clients_bans (serviceid,ClientName) VALUES (?,?)",
                            site, name));
  }
  // The directives of the default certificate with a reason.
  std::string DefaultLines(const std::string& reason) const {
    // Paths contain the temporary root, so the expected text is put together at run time. The
    // reason becomes the comment line above the two directives.
    return "#\t" + reason + "\n\tssl_certificate \"" + certs_ + "/default/cacert.pem\";\n" +
           "\tssl_certificate_key \"" + certs_ + "/default/privkey.pem\";";
  }

  nginxtest::NginxRoot t_;
  std::string certs_;
};

// Has a name and one TLS port, so Build passes both early returns; tests take one of them away to
// reach the comment-only results. ID 7 shows up again in the ban map name and in
// $deny_client_cert7.
NginxSingleMainConf TlsSite() {
  NginxSingleMainConf s;
  s.ID = 7;
  s.Type = 2;
  s.Ssl_certificate = "__DEFAULT__";
  s.CountOfSSLPort = 1;
  return s;
}

TEST_F(SSLDirectivesTest, FullSectionGolden) {
  auto site = TlsSite();
  site.SslStapling = 1;
  site.SslStaplingVerifies = 1;
  site.Hts_enabled = 1;
  site.Ssl_prefer_server_ciphers = 1;
  // The whole section is compared, which fixes the order of the lines as well as their wording.
  EXPECT_EQ(
      Tagless(Build(site)),
      "#\n#\tSSL ----------------------------------\n#\tTAG sslcertificate = <__DEFAULT__>\n" +
          DefaultLines("__DEFAULT__ certificate set") +
          "\n\tssl_session_cache shared:SSL:50m;\n"
          "\tssl_session_timeout  5m;\n"
          "\tssl_protocols  TLSv1.2 TLSv1.3;\n"
          "\tssl_ciphers '" +
          std::string(kDefaultCiphers) +
          "';\n"
          "\tssl_prefer_server_ciphers on;\n"
          "\tssl_buffer_size 16k;\n"
          "\tssl_stapling on;\n"
          "\tssl_stapling_verify on;\n"
          "\tmore_set_headers \"Strict-Transport-Security: max-age=31536000; "
          "includeSubDomains\";");
  // The golden text uses the constant itself and would follow any change to it; the length catches
  // an accidental edit of the list.
  EXPECT_EQ(kDefaultCiphers.size(), 273u);
}

TEST_F(SSLDirectivesTest, SettingLines) {
  struct Case {
    const char* name;
    std::string protocols, ciphers;
    std::int64_t prefer, buffer;
    std::string want;  // from the protocols line to the buffer line
  };
  const std::string def = std::string(kDefaultCiphers);
  // ShortProtocolsGetDefault gives one character, below the minimum of 2, so the default comes
  // without a comment; its prefer value of 2 reads as "off" and its buffer of 0 becomes 16.
  // OwnValuesKept keeps the double blank between the protocols. In the first refused case the word
  // "TLSv1.2;" already fails because of its semicolon. In the second, the line break and tab
  // vanish from the comment, so "include /x;#" cannot become a directive.
  const Case cases[] = {
      {"ShortProtocolsGetDefault", "1", "", 2, 0,
       "\tssl_protocols  TLSv1.2 TLSv1.3;\n\tssl_ciphers '" + def +
           "';\n\tssl_prefer_server_ciphers off;\n\tssl_buffer_size 16k;"},
      {"OwnValuesKept", "TLSv1.1  TLSv1.2", "HIGH:!aNULL:!MD5", 0, 32,
       "\tssl_protocols  TLSv1.1  TLSv1.2;\n\tssl_ciphers 'HIGH:!aNULL:!MD5';\n"
       "\tssl_prefer_server_ciphers off;\n\tssl_buffer_size 32k;"},
      {"UnknownProtocolRefused", "TLSv1.2; include /etc/passwd", "", 1, 4,
       "#\tTAG: ssl_protocols [TLSv1.2; include /etc/passwd] refused, default used\n"
       "\tssl_protocols  TLSv1.2 TLSv1.3;\n\tssl_ciphers '" +
           def + "';\n\tssl_prefer_server_ciphers on;\n\tssl_buffer_size 4k;"},
      {"QuoteInCiphersRefused", "TLSv1.3", "HIGH';\n\tinclude /x;#", 0, 0,
       "#\tTAG: ssl_ciphers [HIGH';include /x;#] refused, default used\n"
       "\tssl_protocols  TLSv1.3;\n\tssl_ciphers '" +
           def + "';\n\tssl_prefer_server_ciphers off;\n\tssl_buffer_size 16k;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = TlsSite();
    site.Ssl_protocols = c.protocols;
    site.Ssl_ciphers = c.ciphers;
    site.Ssl_prefer_server_ciphers = c.prefer;
    site.Ssl_buffer_size = c.buffer;
    const std::string text = Tagless(Build(site));
    // The timeout line in front ties the match to its place: a refusal comment must stand directly
    // between it and ssl_protocols.
    EXPECT_NE(text.find("\tssl_session_timeout  5m;\n" + c.want), std::string::npos) << text;
    EXPECT_EQ(text.find("ssl_stapling"), std::string::npos);
    EXPECT_EQ(text.find("Strict-Transport"), std::string::npos);
  }
}

TEST_F(SSLDirectivesTest, WithoutNameOrTLSPorts) {
  auto site = TlsSite();
  // One character is below the minimum of 2, although the site still has a TLS port, so the name
  // check alone ends the build.
  site.Ssl_certificate = "x";
  EXPECT_EQ(Tagless(Build(site)), "#\tTAG: No certificate returned [x]");

  site.Ssl_certificate = "__DEFAULT__";
  // Now the name is good and the port count is the reason to stop; Use443Port has not been set
  // yet.
  site.CountOfSSLPort = 0;
  EXPECT_EQ(Tagless(Build(site)),
            "#\tTAG No ports using ssl stamped, find 443 certificate:\"__DEFAULT__\"\n"
            "#\tTAG: No ports using SSL!");

  site.Use443Port = true;
  const std::string stamped = Tagless(Build(site));
  // rfind with position 0 is a prefix test: the "stamped" comment must come first and the normal
  // section right after it.
  EXPECT_EQ(
      stamped.rfind(
          "#\tTAG No ports using ssl stamped, find 443 certificate:\"__DEFAULT__\"\n#\n#\tSSL "
          "---",
          0),
      0u)
      << stamped;
  EXPECT_NE(stamped.find("\tssl_buffer_size 16k;"), std::string::npos);

  // The default site gets the default certificate even without TLS ports
  // and whatever its name says.
  site = TlsSite();
  // With an empty name and no TLS port, both early returns would apply if the type did not replace
  // these values first.
  site.Type = 14;
  site.CountOfSSLPort = 0;
  site.Ssl_certificate = "";
  const std::string def = Build(site);
  EXPECT_NE(def.find(DefaultLines("__DEFAULT__ certificate set")), std::string::npos) << def;
}

TEST_F(SSLDirectivesTest, ClientCertificateFailuresAreComments) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  // One character fewer than the 50 that ClientCheckWritesAuthorityAndBanMaps uses with success,
  // so this row exists but its content counts as empty.
  Authority(3, std::string(49, 'x'));
  // Letters and LineBreakInValue stop at the numeric test. "CC:0" gets past it and ends, like the
  // absent row 12, with empty content. In LineBreakInValue the break and tab are removed, so
  // "include /y;" stays part of the comment.
  const Case cases[] = {
      {"Letters", "abc",
       "#\tLoading Server Certificate #abc\n#\tnginxCertificateClientBuilder Error CertID is not "
       "a numeric value abc"},
      {"StoreFormZero", "CC:0",
       "#\tLoading Server Certificate #CC:0\n#\tnginxCertificateClientBuilder() Error: Empty "
       "Certificate Content"},
      {"MissingRow", "12",
       "#\tLoading Server Certificate #12\n#\tnginxCertificateClientBuilder() Error: Empty "
       "Certificate Content"},
      {"FortyNineBytes", "3",
       "#\tLoading Server Certificate #3\n#\tnginxCertificateClientBuilder() Error: Empty "
       "Certificate Content"},
      {"LineBreakInValue", "x\n\tinclude /y;",
       "#\tLoading Server Certificate #xinclude /y;\n#\tnginxCertificateClientBuilder Error "
       "CertID is not a numeric value xinclude /y;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto site = TlsSite();
    site.EnableClientCertificate = 1;
    site.Ssl_client_certificate = c.value;
    const std::string text = Build(site);
    EXPECT_NE(text.find("\n#\n#\tClient-Side Certificate verification builder\n" + c.want),
              std::string::npos)
        << text;
    // A failed check leaves comments only; without this directive nginx does not ask clients for a
    // certificate.
    EXPECT_EQ(text.find("ssl_verify_client"), std::string::npos);
  }
  // Failure also leaves nothing on disk, neither the authority file of row 3 nor the ban map of
  // site 7.
  EXPECT_FALSE(fs::exists(certs_ + "/3/CertClient.crt"));
  EXPECT_FALSE(fs::exists(t_("/etc/nginx/maps.d/07_BanClientCerts.map")));
}

TEST_F(SSLDirectivesTest, AgentSiteHasNoClientCheck) {
  // 60 characters is long enough for a valid authority, so the missing block can only be due to
  // type 16.
  Authority(3, std::string(60, 'x'));
  auto site = TlsSite();
  site.Type = 16;
  site.EnableClientCertificate = 1;
  site.Ssl_client_certificate = "3";
  EXPECT_EQ(Build(site).find("Client-Side"), std::string::npos);
}

TEST_F(SSLDirectivesTest, ClientCheckWritesAuthorityAndBanMaps) {
  const std::string pem = std::string(50, 'y');
  Authority(5, pem);
  // One flag drives two settings: the second pass writes to the staging tree and also makes the
  // client certificate optional, which turns "on" into "optional".
  for (bool staging : {false, true}) {
    SCOPED_TRACE(staging);
    auto site = TlsSite();
    site.TempBuilder = staging;
    site.EnableClientCertificate = 1;
    site.OptionalClientCertificate = staging ? 1 : 0;
    site.Ssl_client_certificate = "5";
    const std::string file = certs_ + "/5/CertClient.crt";
    // Called directly, without Build, so the text starts at the first line of the check. Both ban
    // variables are tested, the one of site 0 first, and status 444 makes nginx close the
    // connection without an answer.
    EXPECT_EQ(ClientCertificate(site),
              "#\tLoading Server Certificate #5\n#\tCertificates: 5\n"
              "\tif ($deny_client_cert0) {\n\t\treturn 444;\n\t}\n"
              "\tif ($deny_client_cert7) {\n\t\treturn 444;\n\t}\n#\tSuccess:\n"
              "\tssl_client_certificate \"" +
                  file + "\";\n\tssl_verify_client\t" + (staging ? "optional" : "on") +
                  ";\n\tssl_verify_depth 1;");
    // The file holds the PEM text itself, so the base64 layer of the table has been removed.
    EXPECT_EQ(ReadFile(file), pem);
    // The maps follow TempBuilder while the certificate path above stays the same in both passes.
    // The site ID is padded to two digits: 7 gives 07, 0 gives 00.
    const std::string tree = t_(staging ? "/etc/nginx-temp/builder" : "/etc/nginx");
    EXPECT_TRUE(fs::exists(tree + "/maps.d/07_BanClientCerts.map"));
    EXPECT_TRUE(fs::exists(tree + "/maps.d/00_BanClientCerts.map"));
  }
  // The authority files always go to the live tree.
  EXPECT_FALSE(fs::exists(t_("/etc/nginx-temp/builder/certificates")));
}

// The section with a client-certificate check and its ban maps, inside a
// server block that the real nginx tests.
TEST_F(SSLDirectivesTest, SectionWithClientCheckPassesNginxTest) {
  // A real certificate is needed here, because nginx loads the ssl_client_certificate file during
  // its configuration test; a run of letters would be rejected.
  const std::string ca = t_("/ca");
  Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=clients.test -keyout " + ca +
          ".key -out " + ca + ".pem 2>&1");
  Authority(4, ReadFile(ca + ".pem"));
  // One ban for the site and one for ID 0, so that neither map is tested empty. The first uses a
  // wildcard name, the second a plain one.
  Ban(7, "*.evil.test");
  Ban(0, "mallory");
  auto site = TlsSite();
  site.EnableClientCertificate = 1;
  site.Ssl_client_certificate = "4";
  site.SslStapling = 1;
  site.Hts_enabled = 1;
  const std::string section = Build(site);
  ASSERT_NE(section.find("ssl_verify_client"), std::string::npos) << section;
  // The maps are included beside the server block, not inside it, because nginx allows map only at
  // http level. They define the $deny_client_cert variables that the section uses.
  t_.WriteConf("/etc/nginx/nginx.conf",
               "  include " + t_("/etc/nginx/maps.d") +
                   "/*.map;\n  server {\n    listen 127.0.0.1:8443 ssl;\n" + section +
                   "\n    location / { return 200; }\n  }\n");
  // The -t option tests the configuration without serving, and -g moves the pid file into the
  // temporary root.
  const std::string out = Capture("nginx -c " + t_("/etc/nginx/nginx.conf") + " -g 'pid " +
                                  t_("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos)
      << out << "\n"
      << ReadFile(t_("/etc/nginx/nginx.conf"));
  // The nginx test would also pass with an empty map, so the ban entry is looked up separately.
  EXPECT_NE(ReadFile(t_("/etc/nginx/maps.d/07_BanClientCerts.map")).find("evil"),
            std::string::npos);
}

// A TLS site with the default certificate on a fresh host: the store makes
// the authority, nginx takes the section.
TEST_F(SSLDirectivesTest, DefaultCertificateMadeByTheStorePassesNginxTest) {
  // Only the certificate is removed; the key from SetUp is still there. That is enough to make
  // Build ask for a new pair.
  fs::remove(certs_ + "/default/cacert.pem");
  // Connects the certificate store to the hook through which the default certificate gets made. It
  // has to happen before Build.
  classcerts::RegisterHooks();
  auto site = TlsSite();
  const std::string section = Build(site);
  // Reset before the first ASSERT, which could leave the test early and pass the hook on to the
  // next one.
  classcerts::CreateSelfSignedCertificateHook.Reset();
  const std::string cert = certs_ + "/default/cacert.pem";
  ASSERT_TRUE(fs::exists(cert)) << section;
  const std::string facts = Capture("openssl x509 -noout -text -in " + cert);
  // The pair from SetUp has 2048 bits, so 4096 shows that a new one was made.
  EXPECT_NE(facts.find("Public-Key: (4096 bit)"), std::string::npos) << facts;
  EXPECT_NE(facts.find("CA:TRUE"), std::string::npos);
  EXPECT_NE(facts.find("Any Extended Key Usage, TLS Web Server Authentication, Code Signing, TLS "
                       "Web Client Authentication, OCSP Signing, Time Stamping, E-mail Protection"),
            std::string::npos)
      << facts;
  EXPECT_NE(facts.find("C = US, L = Wilmington, O = Zelmar, OU = Zelmar Web Proxy Unit, CN = "),
            std::string::npos)
      << facts;
  struct stat st {};
  ASSERT_EQ(::stat((certs_ + "/default/privkey.pem").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: the private key is readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(section.find("\tssl_protocols  TLSv1.2 TLSv1.3;\n"), std::string::npos);
  EXPECT_NE(section.find("\tssl_buffer_size 16k;"), std::string::npos);

  t_.WriteConf("/etc/nginx/nginx.conf", "  server {\n    listen 127.0.0.1:8443 ssl;\n" + section +
                                            "\n    location / { return 200; }\n  }\n");
  const std::string out = Capture("nginx -c " + t_("/etc/nginx/nginx.conf") + " -g 'pid " +
                                  t_("/run/nginx.pid") + ";' -t 2>&1");
  EXPECT_NE(out.find("test is successful"), std::string::npos) << out;
}

// The proxy location always carries add_header lines of its own, which make
// nginx drop inherited add_header lines: the HSTS header must still reach
// the client there, on errors too.
TEST_F(SSLDirectivesTest, HstsReachesALocationWithHeadersOfItsOwn) {
  auto site = TlsSite();
  site.Hts_enabled = 1;
  const std::string section = Build(site);
  // The -e option sends messages logged before the configuration is read to a file under the root.
  // The same command with "-s quit" later finds the server through the same pid file.
  const std::string nginx = "nginx -e " + t_("/var/log/nginx/startup.log") + " -c " +
                            t_("/etc/nginx/nginx.conf") + " -g 'pid " + t_("/run/nginx.pid") + ";'";
  // Both locations have an add_header of their own, which cuts off inherited ones. /gone answers
  // 404, a status for which plain add_header without "always" sends nothing.
  t_.WriteConf(
      "/etc/nginx/nginx.conf",
      "  server {\n    listen 127.0.0.1:18443 ssl;\n" + section +
          "\n    location / {\n\tadd_header X-service-id 7;\n\treturn 200 \"ok\";\n    }\n"
          "    location /gone {\n\tadd_header X-service-id 7;\n\treturn 404;\n    }\n  }\n");
  const std::string started = Capture(nginx + " 2>&1");
  // A clean start prints nothing, so any output, even a warning, fails the test and is shown.
  ASSERT_EQ(started, "") << started;
  for (const char* path : {"/", "/gone"}) {
    // The -k option accepts the self-signed certificate; -D - prints the response headers while
    // the body is thrown away.
    const std::string answer =
        Capture("curl -sk -D - -o /dev/null https://127.0.0.1:18443" + std::string(path));
    // The line breaks on both sides make this a match of the complete header line, not of a part
    // of it.
    EXPECT_NE(answer.find("\r\nStrict-Transport-Security: max-age=31536000; includeSubDomains\r\n"),
              std::string::npos)
        << path << "\n"
        << answer;
    // The location's own header, sent on success only, shows it was the one that ran.
    if (std::string(path) == "/") {
      EXPECT_NE(answer.find("\r\nX-service-id: 7\r\n"), std::string::npos) << answer;
    }
  }
  // Stops the server started above, which would otherwise keep port 18443 in use.
  Capture(nginx + " -s quit 2>&1");
}

TEST_F(SSLDirectivesTest, RegisterHooksFillsTheSiteHooks) {
  // Fills all three hooks used below; each must give what the subsystem's own function gives.
  RegisterHooks();
  auto site = TlsSite();
  EXPECT_EQ(sitehooks::SSLDirectives(site), Build(site));
  // The ACME location is recognised by the local address it forwards to.
  EXPECT_NE(sitehooks::LetsEncryptLocation(site).find("proxy_pass http://127.0.0.1:2232;"),
            std::string::npos);
  // The listen ports come through the hook: a TLS port and a plain one.
  Exec(
      "CREATE TABLE stream_ports (ID INTEGER PRIMARY KEY AUTOINCREMENT, serviceid INTEGER, "
      "interface text, port INTEGER, options text, zmd5 text UNIQUE)");
  // Empty options leave the flags at 0, so the port number alone decides: 443 is TLS, 80 is not.
  // The interface is an empty string and not NULL, since a NULL would end the reading.
  Exec(
      "INSERT INTO stream_ports (serviceid,interface,port,options) VALUES (9,'',443,''),"
      "(9,'',80,''),(10,'',80,'')");
  site.ID = 9;
  // TlsSite starts with a count of 1; clearing it makes the final count come from the rows alone.
  site.CountOfSSLPort = 0;
  // The null handle makes the reader open the database itself.
  const auto read = sitehooks::IfFrontEndSSL(nullptr, site);
  ASSERT_TRUE(read.ListentPorts);
  EXPECT_EQ(read.ListentPorts->size(), 2u);
  EXPECT_EQ(read.CountOfSSLPort, 1);
  EXPECT_TRUE(read.IsFrontendSSL);
  // A plain-HTTP site reads its one port and gets no TLS section.
  site.ID = 10;
  // The earlier call returned its result in a separate record, so site still has a count of 0
  // here.
  const auto plain = sitehooks::IfFrontEndSSL(nullptr, site);
  EXPECT_FALSE(plain.IsFrontendSSL);
  // The certificate name is set, so the missing TLS port is what ends the build.
  EXPECT_EQ(Tagless(sitehooks::SSLDirectives(plain)),
            "#\tTAG No ports using ssl stamped, find 443 certificate:\"__DEFAULT__\"\n"
            "#\tTAG: No ports using SSL!");
  // Hooks outlive the test, so they are emptied for the tests that follow.
  sitehooks::SSLDirectives.Reset();
  sitehooks::LetsEncryptLocation.Reset();
  sitehooks::IfFrontEndSSL.Reset();
}

}  // namespace
}  // namespace SSLDirectives
