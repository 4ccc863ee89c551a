/*
 * Pins the text of the nginx front byte for byte and then follows it through the settings into the
 * file on disk. The first tests hand a FrontInput straight to FrontText, so they need no stored
 * settings; the later ones store settings, call Build and read the written file back under a
 * temporary root. CertificateBuilder is shared by the whole process, so a test that fills it
 * resets it after its last Build, or later tests would no longer meet the empty default.
 */
#include "mainconf/ElasticSearch/ElasticSearch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/futils/host.h"
#include "core/sockets/settings.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "support/support.h"

namespace ElasticSearch {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Has the shape the hook promises: a comment line and two directives, with no final line break.
// The break after it comes from Tail() or from the expected text.
const std::string kCert =
    "#\tcert\n\tssl_certificate \"/c.pem\";\n\tssl_certificate_key \"/k.pem\";";

// The part of the block that no field of FrontInput changes, from the line break that ends the
// certificate lines to the opened location. The location stays open because the authentication
// lines, when wanted, go between this text and kProxy.
std::string Tail() {
  return std::string(
             "\n\tssl_session_cache shared:SSL:50m;\n"
             "\tssl_session_timeout  5m;\n"
             "\tssl_protocols  TLSv1 TLSv1.1 TLSv1.2;\n"
             "\tssl_ciphers '") +
         std::string(kCiphers) +
         "';\n"
         "\tssl_buffer_size 16k;\n"
         "    location / {\n";
}
// Closes the location and then the server block. The text stops at the last brace without a line
// break, as FrontText promises.
const std::string kProxy =
    "      proxy_pass http://127.0.0.1:9200;\n"
    "      proxy_redirect off;\n"
    "      proxy_buffering off;\n"
    "      proxy_http_version 1.1;\n"
    "      proxy_set_header Connection \"Keep-Alive\";\n"
    "      proxy_set_header Proxy-Connection \"Keep-Alive\";\n"
    "    }\n"
    "}";

// Turns on both optional parts at once to fix their places: ssl_dhparam comes before the
// certificate, the two auth_basic lines come first inside the location. The password file is
// expected below the temporary root, so FrontText has to map that path too.
TEST(ElasticSearchFront, GoldenWithAuthenticationAndDhparam) {
  testsupport::TempRoot root;
  FrontInput in{"es.example.com", "/d/dhparam.pem", kCert, true};
  // Tail() takes the cipher list from the same constant as FrontText, so the comparison below
  // can't notice an edited list. The length check catches any edit that changes its size.
  EXPECT_EQ(kCiphers.size(), 527u);
  EXPECT_EQ(FrontText(in, "TAG"),
            "\n#\t Server block --------------- [TAG]\n"
            "server {\n"
            "\tset $proxy_upstream_name \"ElasticSearch-0\";\n"
            "\tlisten 443 ssl;\n"
            "\tserver_name es.example.com;\n"
            "\tssl_dhparam /d/dhparam.pem;\n" +
                kCert + Tail() +
                "      auth_basic \"Restricted Access\";\n"
                "      auth_basic_user_file " +
                root("/etc/nginx/ElasticSearch/htpasswd.users") + ";\n" + kProxy);
}

// Each case gives the complete text between the listen line and the certificate, so an extra or
// missing line there fails as well.
TEST(ElasticSearchFront, ServerNames) {
  struct Case {
    const char* name;
    std::string names;
    std::string want;  // the lines between the listen line and the certificate
  };
  // Names are split at blanks and judged one by one. "a.example x;}location/{" keeps a.example and
  // drops the second item, whose ";" and "}" would end the directive and the block. "$host" leaves
  // no name at all, so a second comment takes the place of the server_name line.
  const Case cases[] = {
      {"Any", "*", "\tserver_name _;"},
      {"TwoNamesKeptAsWritten", "a.example b.example", "\tserver_name a.example b.example;"},
      {"Wildcard", "*.example.com", "\tserver_name *.example.com;"},
      {"InjectionLeftOut", "a.example x;}location/{",
       "#\tTAG: invalid server name left out: "
       "x;}location/{\n\tserver_name a.example;"},
      {"VariableLeftOut", "$host",
       "#\tTAG: invalid server name left out: $host\n"
       "#\tTAG: no valid server name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = FrontText({c.names, "", kCert, false}, "TAG");
    // The Diffie-Hellman path is empty here, so no ssl_dhparam line may stand between the names
    // and the certificate.
    EXPECT_NE(text.find("\tlisten 443 ssl;\n" + c.want + "\n" + kCert + "\n"), std::string::npos)
        << text;
  }
}

// Through the store, so that its cache sees the change (the key/value
// server is out of reach here; the file and the cache are written).
void Setting(const testsupport::TempRoot&, const std::string& key, const std::string& v) {
  (void)sockets::SET_INFO_STR(key, v);
}

// One root serves all steps, and each step builds on the settings stored before it, so their order
// matters.
TEST(ElasticSearchFront, BuildFollowsTheSettings) {
  testsupport::TempRoot root;
  // Build writes only into a directory that exists, so both trees need theirs before the first
  // call.
  fs::create_directories(root("/etc/nginx/ElasticSearch"));
  fs::create_directories(root("/etc/nginx-temp/builder/ElasticSearch"));
  const std::string live = root("/etc/nginx/ElasticSearch/ElasticSearch.conf");
  const std::string staging = root("/etc/nginx-temp/builder/ElasticSearch/ElasticSearch.conf");

  // EnableElasticSearch is still unset while the reverse setting is 1: the front stays off, and
  // the comment names the setting that decided it.
  Setting(root, "ElasticsearchBehindReverse", "1");
  Build(false);
  EXPECT_EQ(ReadFile(live), "#EnableElasticSearch = 0\n");

  // With the first switch on, the second one alone now keeps the front off.
  Setting(root, "EnableElasticSearch", "1");
  Setting(root, "ElasticsearchBehindReverse", "0");
  Build(false);
  EXPECT_EQ(ReadFile(live), "#ElasticsearchBehindReverse = 0\n");

  // Without the certificate service the front cannot have a certificate.
  Setting(root, "ElasticsearchBehindReverse", "1");
  // From here on the builds go to staging, so the live file must keep the text of the step before;
  // the last check relies on that.
  Build(true);
  EXPECT_EQ(ReadFile(staging), "#Unable to Generate SSL certificate\n");

  // The hook's function writes to this local by reference, so the hook must be reset before the
  // test returns.
  std::string asked;
  CertificateBuilder.Set([&](const std::string& name) {
    asked = name;
    return kCert;
  });
  Setting(root, "ElasticSearchBehindCertificate", "es-cert");
  // Only the value 1 asks for authentication. With 2 the file must hold no auth_basic line.
  Setting(root, "ElasticsearchAuthenticate", "2");
  Build(true);
  CertificateBuilder.Reset();
  EXPECT_EQ(asked, "es-cert");
  const std::string text = ReadFile(staging);
  // ElasticSearchBehindHostname was never stored, so the host's own name is used.
  EXPECT_NE(text.find("\tserver_name " + futils::CurrentHostname() + ";\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("auth_basic"), std::string::npos);
  // No Diffie-Hellman file was created under this root, so its directive is left out.
  EXPECT_EQ(text.find("ssl_dhparam"), std::string::npos);
  EXPECT_EQ(ReadFile(live), "#ElasticsearchBehindReverse = 0\n");  // staging left it alone
}

// The root starts without the directory, and Build must leave it that way even though it has a
// one-line file to write for a front that is off.
TEST(ElasticSearchFront, MissingDirectoryIsNotCreated) {
  testsupport::TempRoot root;
  Build(false);
  EXPECT_FALSE(fs::exists(root("/etc/nginx/ElasticSearch")));
}

}  // namespace
}  // namespace ElasticSearch

namespace ElasticSearch {
namespace {

// With the main configuration's hooks registered, the front names the
// certificate files of the TLS subsystem and listens with TLS.
TEST(ElasticSearchFront, RegisteredHookGivesCertificateFiles) {
  testsupport::TempRoot root;
  const std::string certs = root("/etc/nginx/certificates");
  fs::create_directories(certs + "/default");
  fs::create_directories(root("/etc/nginx/ElasticSearch"));
  // Makes a real key and self-signed certificate under the file names the expected directives use.
  // No certificate name is stored in the settings, so the "default" directory is the one that gets
  // used.
  testsupport::Capture(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=es.test "
      "-keyout " +
      certs + "/default/privkey.pem -out " + certs + "/default/cacert.pem 2>&1");
  // The content is not a real parameter file: the front needs only the file's presence to write
  // its path.
  testsupport::WriteFile(certs + "/dhparam.pem", "seeded\n");
  (void)sockets::SET_INFO_STR("EnableElasticSearch", "1");
  (void)sockets::SET_INFO_STR("ElasticsearchBehindReverse", "1");
  // Has to come before Build: with the hook's empty default the file would hold only the "Unable
  // to Generate SSL certificate" comment.
  GlobalConfigs::RegisterHooks();
  Build(false);
  CertificateBuilder.Reset();
  const std::string text = ReadFile(root("/etc/nginx/ElasticSearch/ElasticSearch.conf"));
  EXPECT_NE(text.find("\tlisten 443 ssl;\n"), std::string::npos) << text;
  // The comment line shows that the builder received an empty name and fell back to the default
  // certificate.
  EXPECT_NE(text.find("#\tNo CertificateName data\n\tssl_certificate \"" + certs +
                      "/default/cacert.pem\";"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\tssl_dhparam " + certs + "/dhparam.pem;"), std::string::npos);
}

}  // namespace
}  // namespace ElasticSearch
