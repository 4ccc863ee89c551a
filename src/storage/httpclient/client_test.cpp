/*
 * Checks how stored settings become a ProxySettings record and how a client built from that record
 * behaves on the wire. The loader tests write settings, call LoadProxySettings and compare fields.
 * The client tests fill a record by hand, run GetContent against loopback servers, then read back
 * the requests that the servers recorded. This shows not only the result but also the route taken:
 * directly, through a proxy, or by a TLS tunnel. The TLS tests share a fixture that makes its
 * certificate before its server starts.
 */
#include "storage/httpclient/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/sockets/settings.h"
#include "storage/httpclient/fake_servers_test.h"
#include "storage/httpclient/requests.h"
#include "support/support.h"

namespace httpclient {
namespace {

using httpfakes::Reply;
using httpfakes::SeenRequest;
using httpfakes::Server;

void SetAll(const std::map<std::string, std::string>& settings) {
  for (const auto& [k, v] : settings) sockets::SET_INFO_STR(k, v);
}

// One row of the table: the settings to store, then the ProxySettings fields expected from them.
// The name only labels a failure.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> settings;
  std::int64_t enabled;
  std::string server;
  std::string url;
  std::string user;
};

// The remote proxy needs a switch that is on and a server name. "YES" and even "2" count as on;
// with "no", the local Squid is used if SQUIDEnable is 1 and NoCheckSquid is 0. A missing port or
// one like "x" becomes 3128. ProxyURL shows a two-letter user, though the client sends no
// credentials for it, and carries the password unescaped, as in "ab:p@ss@px:3128".
TEST(LoadProxySettingsTest, ChoosesRemoteLocalOrNoProxy) {
  const ProxyCase cases[] = {
      {"SwitchYesCapitalsDefaultPort",
       {{"ZelmarProxySettings",
         "[PROXY]\nZelmarProxyServerEnabled=YES\nZelmarProxyServerName=proxy.lan\n"}},
       1,
       "proxy.lan:3128",
       "http://proxy.lan:3128",
       ""},
      {"SwitchNoFallsToLocalSquid",
       {{"ZelmarProxySettings", "[PROXY]\nZelmarProxyServerEnabled=no\nZelmarProxyServerName=p\n"},
        {"SquidMgrListenPort", "3128"},
        {"SQUIDEnable", "1"},
        {"NoCheckSquid", "0"}},
       1,
       "127.0.0.1:3128",
       "http://127.0.0.1:3128",
       ""},
      {"SwitchOneEmptyNameIsOff",
       {{"ZelmarProxySettings",
         "[PROXY]\nZelmarProxyServerEnabled=1\nZelmarProxyServerPort=8080\n"}},
       0,
       "",
       "",
       ""},
      {"SquidOffIgnoresNoCheckSquidZero",
       {{"SquidMgrListenPort", "3128"}, {"SQUIDEnable", "0"}, {"NoCheckSquid", "0"}},
       0,
       "",
       "",
       ""},
      {"OtherSwitchValueIsRemote",
       {{"ZelmarProxySettings",
         "[PROXY]\nZelmarProxyServerEnabled=2\nZelmarProxyServerName=px\nZelmarProxyServerPort="
         "8080\n"},
        {"SquidMgrListenPort", "3128"},
        {"SQUIDEnable", "1"},
        {"NoCheckSquid", "1"}},
       1,
       "px:8080",
       "http://px:8080",
       ""},
      {"TwoLetterUserStandsInUrl",
       {{"ZelmarProxySettings",
         "[PROXY]\nZelmarProxyServerEnabled=1\nZelmarProxyServerName=px\nZelmarProxyServerPort=x\n"
         "ZelmarProxyServerUsername=ab\nZelmarProxyServerUserPassword=p@ss\n"}},
       1,
       "px:3128",
       "http://ab:p@ss@px:3128",
       "ab"},
      {"FirstOfDuplicateKeysWins",
       {{"ZelmarProxySettings",
         "[PROXY]\nZelmarProxyServerEnabled=1\nZelmarProxyServerName=one\n"
         "ZelmarProxyServerName=two\n"}},
       1,
       "one:3128",
       "http://one:3128",
       ""},
      {"BrokenIniIsNoProxy",
       {{"ZelmarProxySettings", "[PROXY\nZelmarProxyServerEnabled=1\nZelmarProxyServerName=px\n"}},
       0,
       "",
       "",
       ""},
  };
  for (const ProxyCase& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempRoot root;
    SetAll(c.settings);
    const ProxySettings s = LoadProxySettings();
    EXPECT_EQ(s.ProxyEnabled, c.enabled);
    EXPECT_EQ(s.ProxyServer, c.server);
    EXPECT_EQ(s.ProxyURL, c.url);
    EXPECT_EQ(s.ProxyUser, c.user);
    // Blanks this case's keys so that a Squid setting cannot turn the proxy on in a later row such
    // as BrokenIniIsNoProxy, which sets only the ini text.
    for (const auto& [k, v] : c.settings) sockets::SET_INFO_STR(k, "");
  }
}

TEST(LoadProxySettingsTest, TimeOutAgentAndBindValue) {
  testsupport::TempRoot root;
  ProxySettings s = LoadProxySettings();
  EXPECT_EQ(s.TimeOut, 20);
  EXPECT_EQ(s.UserAgent,
            "Mozilla/5.0 (X11; Ubuntu; Linux i686; rv:10.0) Gecko/20100101 Firefox/10.0");
  EXPECT_EQ(s.BindInterface, "");

  SetAll({{"WgetTimeOut", "5"}, {"CurlUserAgent", "Agent/1"}, {"WgetBindIpAddress", "lo"}});
  s = LoadProxySettings();
  // The loader hands on 5 as stored. The floor of 20 seconds belongs to the client, which applies
  // it unless ExactTimeOut is set.
  EXPECT_EQ(s.TimeOut, 5);
  EXPECT_EQ(s.UserAgent, "Agent/1");
  // The name is kept as a name, not resolved. parseInterfaceOrIP later turns "lo" into no bind
  // address at all.
  EXPECT_EQ(s.BindInterface, "lo");

  // The loader itself drops these: the wildcard address, the "!nil" marker and an interface that
  // does not exist.
  for (const char* bind : {"0.0.0.0", "!nil", "nosuchif9"}) {
    sockets::SET_INFO_STR("WgetBindIpAddress", bind);
    EXPECT_EQ(LoadProxySettings().BindInterface, "") << bind;
  }
  // A foreign address is kept here; the client drops it.
  sockets::SET_INFO_STR("WgetBindIpAddress", "192.0.2.7");
  EXPECT_EQ(LoadProxySettings().BindInterface, "192.0.2.7");
}

// The whole trimmed text must be a number: "12x" gives 0, not 12. A result of 0 therefore does not
// tell a real zero from bad input.
TEST(StrToIntTest, ReadsSignedDecimals) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {" 42 ", 42}, {"-7", -7}, {"+3", 3}, {"", 0}, {"no", 0}, {"3.5", 0}, {"12x", 0}};
  for (const auto& [in, want] : cases) EXPECT_EQ(strToInt(in), want) << in;
}

TEST(ParseInterfaceOrIPTest, GivesOnlyUsableLocalAddresses) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},  // a local address as it is
      {"lo", ""},                  // loopback interface: no bind
      {"0.0.0.0", ""},
      {"192.0.2.7", ""},
      {"ab", ""},
      {"nosuchif9", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseInterfaceOrIP(in), want) << in;
}

TEST(InitClientTest, RejectsProxyThatIsNotAUrl) {
  ProxySettings s;
  s.ProxyEnabled = 1;
  s.ProxyServer = "10.0.0.1:notaport";
  auto c = InitClient(s);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with("InitClient(): Failed to Parse Proxy settings "))
      << c.error().text();
  // The same bad address does no harm once the proxy is off, because it is then not parsed.
  s.ProxyEnabled = 0;
  EXPECT_TRUE(InitClient(s));
}

Reply Ok(const SeenRequest&) { return Reply{200, {}, "hello"}; }

TEST(InitClientTest, TimeOutHasTwentySecondFloorUnlessExact) {
  testsupport::TempRoot root;
  auto server = Server::Http([](const SeenRequest&) {
    Reply r{200, {}, "late"};
    // The delay must lie between the two limits under test: above the exact 1 second, below the 20
    // seconds to which a TimeOut of 1 is raised.
    r.delay_ms = 2500;
    return r;
  });
  ProxySettings s;
  s.TargetURL = server->base() + "/slow";
  s.TimeOut = 1;
  auto body = GetContent(s);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "late");
  s.ExactTimeOut = true;
  EXPECT_FALSE(GetContent(s));
}

TEST(InitClientTest, RedirectsFollowedUnlessNoRedirect) {
  testsupport::TempRoot root;
  auto server = Server::Http([](const SeenRequest& r) {
    // The Location is relative, so the client has to resolve it against the server's own base URL
    // to reach "/new".
    if (r.target == "/old") return Reply{301, {{"Location", "/new"}}, ""};
    return Reply{200, {}, "new"};
  });
  ProxySettings s;
  s.TargetURL = server->base() + "/old";
  auto body = GetContent(s);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "new");
  // Now the 301 is itself the final answer, and GetContent reports it as an error with its status
  // line.
  s.NoRedirect = true;
  body = GetContent(s);
  ASSERT_FALSE(body);
  EXPECT_NE(body.error().text().find("Failed to retrieve file information 301 Moved Permanently"),
            std::string::npos)
      << body.error().text();
}

TEST(InitClientTest, LoopbackRequestsGoThroughProxyWithCredentialsFromThreeLetters) {
  testsupport::TempRoot root;
  auto server = Server::Http(Ok);
  auto proxy = Server::Proxy();
  ProxySettings s;
  s.ProxyEnabled = 1;
  s.ProxyServer = "127.0.0.1:" + std::to_string(proxy->port());
  s.ProxyUser = "ab";
  s.ProxyPassword = "secret";
  s.TargetURL = server->base() + "/x";
  ASSERT_TRUE(GetContent(s));
  s.ProxyServer = "http://" + s.ProxyServer;  // used unchanged
  s.ProxyUser = "abc";
  ASSERT_TRUE(GetContent(s));
  // The proxy records a request before forwarding it, so both are listed, in sending order, once
  // the answers are back.
  const auto seen = proxy->seen();
  ASSERT_EQ(seen.size(), 2u);
  // The absolute URL as target is the form a client uses towards a proxy; a direct request would
  // carry only "/x".
  EXPECT_EQ(seen[0].target, server->base() + "/x");
  EXPECT_EQ(seen[0].Get("Proxy-Authorization"), "");
  EXPECT_EQ(seen[1].Get("Proxy-Authorization"), "Basic YWJjOnNlY3JldA==");  // abc:secret
  EXPECT_EQ(server->seen().size(), 2u);
}

// HTTPS fixture: a certificate for site.test and 127.0.0.1 that only the
// extra CA bundle trusts.
class TlsTest : public ::testing::Test {
 protected:
  // The files must exist before Server::Https loads them, so the order of these two steps matters.
  void SetUp() override {
    httpfakes::MakeCertificate(root_.path());
    server_ = Server::Https(root_("/cert.pem"), root_("/key.pem"), Ok);
  }
  // The variable belongs to the whole process and would change the trust of later tests. Clearing
  // it here also covers a test that an ASSERT ended early.
  void TearDown() override { ::unsetenv("REVERSE_PROXY_CA_FILE"); }
  // Declared before server_ and so destroyed after it: the server's threads have ended when the
  // directory object goes.
  testsupport::TempRoot root_;
  std::unique_ptr<Server> server_;
};

TEST_F(TlsTest, VerifiesAgainstSystemAndExtraCaBundle) {
  ProxySettings s;
  s.TargetURL = server_->base() + "/";
  auto body = GetContent(s);
  ASSERT_FALSE(body) << "an unknown issuer must fail";
  ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
  // The same call now succeeds within one process, so the variable has to be read anew for a
  // request, not once at start.
  body = GetContent(s);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "hello");
}

TEST_F(TlsTest, HostOverrideNamesHostInTlsAndSkipsCheck) {
  ProxySettings s;
  s.TargetURL = server_->base() + "/page";
  s.HostHeader = "site.test";
  auto body = GetContent(s);  // no CA bundle: the check is off
  ASSERT_TRUE(body) << body.error().text();
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].sni, "site.test");
  EXPECT_EQ(seen[0].Get("Host"), "site.test");
  EXPECT_EQ(seen[0].target, "/page");
}

TEST_F(TlsTest, HttpsThroughProxyIsTunnelled) {
  ::setenv("REVERSE_PROXY_CA_FILE", root_("/cert.pem").c_str(), 1);
  auto proxy = Server::Proxy();
  ProxySettings s;
  s.ProxyEnabled = 1;
  s.ProxyServer = "127.0.0.1:" + std::to_string(proxy->port());
  s.TargetURL = server_->base() + "/t";
  auto body = GetContent(s);
  ASSERT_TRUE(body) << body.error().text();
  const auto seen = proxy->seen();
  // The proxy sees one CONNECT with host and port only. The GET for "/t" travels encrypted inside
  // the tunnel, and the certificate check passes because the certificate also covers 127.0.0.1.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "127.0.0.1:" + std::to_string(server_->port()));
}

}  // namespace
}  // namespace httpclient
