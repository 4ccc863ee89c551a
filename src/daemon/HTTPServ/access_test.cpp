/*
 * Runs the access check on hand-built Context objects and compares the outcome with an expected
 * verdict. Settings writes the allowed list and the key, RestRestricts then reads them, and
 * Verdict turns the answer and the reply into a short word while checking both refusal forms. The
 * tables cover the mix of listener, address, list and key, and then the spellings of the console
 * address. Two further tests cover the host's own address and the small helpers that read headers.
 */
#include "daemon/HTTPServ/access.h"

#include <gtest/gtest.h>

#include <string>

#include "core/sockets/settings.h"
#include "support/support.h"

namespace HTTPServ {
namespace {

// Written out in full rather than built with JsonWriter, so a change in key order or indentation
// shows up as a failure.
constexpr const char* kRefusedAddress =
    "{\n  \"Status\": false,\n  \"Error\": \"Authentication failed\",\n  \"Info\": \"\"\n}";

// The test framework makes a new fixture object for each test, so root_ is set up and torn down
// around every one of them.
class AccessCheck : public ::testing::Test {
 protected:
  // Writes both values each time, so a case never inherits the list or key of the one before it.
  void Settings(const std::string& list, const std::string& key) {
    (void)sockets::SET_INFO_STR("ActiveDirectoryRestRestrict", list);
    (void)sockets::SET_INFO_STR("ActiveDirectoryRestShellPass", key);
  }
  testsupport::TempRoot root_;
};

// What a caller gets: "" admitted, "json" the address refusal, "key" the
// wrong-key refusal.
std::string Verdict(Context& c) {
  const bool ok = RestRestricts(c);
  if (ok) {
    // Admission must leave the Context as it was, because the handler still has its own reply to
    // write.
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.reply, "");
    return "";
  }
  EXPECT_EQ(c.status, 403);
  // Both refusals are sent as plain text, the JSON body included.
  EXPECT_EQ(c.ReplyHeader("Content-Type"), "text/plain; charset=utf-8");
  if (c.reply == "Forbidden") return "key";
  EXPECT_EQ(c.reply, kRefusedAddress);
  return "json";
}

TEST_F(AccessCheck, CallersSettingsAndKeys) {
  struct Case {
    const char* name;
    const char* list;  // ActiveDirectoryRestRestrict
    const char* key;   // ActiveDirectoryRestShellPass
    Listener listener;
    const char* peer;
    Pairs headers;
    const char* verdict;
  } cases[] = {
      {"unix socket without console header: local",
       "10.1.0.0/16",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-Forwarded-For", "8.8.8.8"}},
       ""},
      {"console user in a private range, nothing configured",
       "",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "192.168.1.20"}},
       ""},
      {"console user with a port",
       "",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.0.0.9:4431"}},
       ""},
      {"console user public, nothing configured",
       "",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.8.8"}},
       "json"},
      {"console user loopback", "", "k3y", Listener::kUnix, "", {{"x-viaconsole", "::1"}}, ""},
      {"listed network and right key",
       "10.1.0.0/16",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.1.2.3"}, {"X-Auth-Token", "k3y"}},
       ""},
      {"listed network and wrong key",
       "10.1.0.0/16",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.1.2.3"}, {"X-Auth-Token", "bad"}},
       "key"},
      {"listed network, no key sent",
       "10.1.0.0/16",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.1.2.3"}},
       "key"},
      {"outside the listed network",
       "10.1.0.0/16",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.2.0.1"}, {"X-Auth-Token", "k3y"}},
       "json"},
      {"empty list: the key alone admits",
       "",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.8.8"}, {"X-API-Key", "k3y"}},
       ""},
      {"empty list, private caller, wrong key",
       "",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "10.9.9.9"}, {"X-Auth-Token", "nope"}},
       "key"},
      {"empty list, public caller, wrong key",
       "",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.8.8"}, {"X-Auth-Token", "nope"}},
       "json"},
      {"list of 5 characters counts as empty",
       "8.8.8",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "172.16.5.5"}},
       ""},
      {"token of 2 characters ignored for X-API-Key",
       "",
       "k3y",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.8.8"}, {"X-Auth-Token", "ab"}, {"X-API-Key", "k3y"}},
       ""},
      {"single address with blanks after it",
       "8.8.4.4  \n9.9.9.9",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.4.4"}},
       ""},
      {"second entry of the list",
       "8.8.4.4\n9.9.9.0/24",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "9.9.9.200"}},
       ""},
      // Inside the list: the settings store trims a value's own ends.
      {"blank around a network: no network match",
       "8.8.4.4\n 9.9.9.0/24",
       "",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "9.9.9.1"}},
       "json"},
      {"key prefix is not the key",
       "",
       "k3y-long",
       Listener::kUnix,
       "",
       {{"X-ViaConsole", "8.8.8.8"}, {"X-Auth-Token", "k3y"}},
       "json"},
      {"HTTPS local peer", "10.1.0.0/16", "k3y", Listener::kTLS, "127.0.0.1:50000", {}, ""},
      {"HTTPS remote peer judged by its own address",
       "",
       "",
       Listener::kTLS,
       "203.0.113.5:4000",
       {{"X-ViaConsole", "127.0.0.1"}, {"X-Forwarded-For", "127.0.0.1"}, {"X-Real-IP", "::1"}},
       "json"},
      {"HTTPS private peer", "", "", Listener::kTLS, "10.3.3.3:4000", {}, ""},
      {"HTTPS IPv6 peer with key",
       "2001:db8::/32",
       "k3y",
       Listener::kTLS,
       "[2001:db8::5]:4000",
       {{"X-Auth-Token", "k3y"}},
       ""},
  };
  for (const Case& c : cases) {
    Settings(c.list, c.key);
    // A new Context for each case, since a refusal writes status, header and body into it.
    Context ctx;
    ctx.listener = c.listener;
    ctx.peer = c.peer;
    ctx.headers = c.headers;
    EXPECT_EQ(Verdict(ctx), c.verdict) << c.name;
  }
}

// The console header is read as an address only in the forms inet_pton
// takes, alone or with a port; the other spellings a URL parser accepts
// for loopback are no address at all.
TEST_F(AccessCheck, ConsoleAddressOnlyInCanonicalForm) {
  // The refused spellings become "" in CleanAddress, apart from "::1:80", which is itself a valid
  // IPv6 address, though not the loopback one. Neither kind matches the private ranges used for an
  // empty list.
  struct Case {
    const char* name;
    const char* list;
    const char* console;
    const char* verdict;
  } cases[] = {
      {"loopback", "", "127.0.0.1", ""},
      {"loopback with a port", "", "127.0.0.1:8443", ""},
      {"IPv6 loopback in brackets with a port", "", "[::1]:8443", ""},
      {"private address with a port", "", "10.0.0.9:4431", ""},
      {"octal loopback", "", "0177.0.0.1", "json"},
      {"octal loopback with a port", "", "0177.0.0.1:80", "json"},
      {"short loopback", "", "127.1", "json"},
      {"integer loopback", "", "2130706433", "json"},
      {"hexadecimal loopback", "", "0x7f.0.0.1", "json"},
      {"loopback with a trailing blank", "", "127.0.0.1 ", "json"},
      {"loopback with a leading blank", "", " 127.0.0.1", "json"},
      {"loopback with a blank before the port", "", "127.0.0.1 :80", "json"},
      {"IPv6 with a port but no brackets", "", "::1:80", "json"},
      {"port that is no number", "", "127.0.0.1:x", "json"},
      {"empty port", "", "127.0.0.1:", "json"},
      {"host name", "", "localhost", "json"},
      // An empty line of the list must not match a caller that is no address.
      {"empty list line against no address", "8.8.4.4\n\n9.9.9.9", "no address", "json"},
      {"listed address in canonical form", "8.8.4.4\n\n9.9.9.9", "9.9.9.9:1", ""},
  };
  for (const Case& c : cases) {
    // With no key configured, the address alone decides, and the verdict "key" cannot occur.
    Settings(c.list, "");
    Context ctx;
    // The listener is left at its default, which must be the unix socket, or the console header
    // would be ignored.
    ctx.headers = {{"X-ViaConsole", c.console}};
    EXPECT_EQ(Verdict(ctx), c.verdict) << c.name;
  }
}

TEST_F(AccessCheck, HostOwnAddressIsLocal) {
  // An address of our own on the private namespace's loopback link.
  const std::string out =
      testsupport::Capture("ip addr add 198.51.100.7/32 dev lo 2>&1; echo rc=$?");
  // The command echoes its exit status into the captured text. Where the address cannot be added,
  // the test is skipped instead of failing.
  if (out.find("rc=0") == std::string::npos) GTEST_SKIP() << "cannot add an address: " << out;
  Settings("10.1.0.0/16", "k3y");
  EXPECT_TRUE(RestRestrictsIsLocal("198.51.100.7"));
  EXPECT_FALSE(RestRestrictsIsLocal("198.51.100.8"));
  // HostIPv4 leaves out every address that starts with 127, so this one is not found among the
  // host's own.
  EXPECT_FALSE(RestRestrictsIsLocal("127.0.0.2")) << "only the two loopback texts";
  Context c;
  c.headers = {{"X-ViaConsole", "198.51.100.7"}};
  EXPECT_EQ(Verdict(c), "");
}

// Needs no fixture, because these helpers work on the Context alone and read no settings.
TEST(AccessHelpers, TokensHeadersAndUserIP) {
  Context c;
  // Both spellings end up as "x-auth-token" after trimming and lower-casing, so the second value
  // replaces the first.
  c.headers = {{" X-Auth-Token ", "first"}, {"x-auth-TOKEN", "second"}, {"X-API-Key", "api"}};
  EXPECT_EQ(RestParseHeaders(c).at("x-auth-token"), "second");
  EXPECT_EQ(GetTokens(c), "second");
  // Two characters are too few for either header, so neither value is returned.
  c.headers = {{"X-Auth-Token", "ab"}, {"X-API-Key", "ab"}};
  EXPECT_EQ(GetTokens(c), "");

  Context u;
  u.headers = {{"X-Real-IP", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2, 3.3.3.3"}};
  EXPECT_EQ(GetUserIP(u, true), "127.0.0.1") << "unnamed socket";
  // X-Real-IP comes first in the request, but the order of kForwardedHeaders decides, and there
  // X-Forwarded-For stands before it. The comma-separated value is not split.
  EXPECT_EQ(GetUserIP(u, false), "2.2.2.2, 3.3.3.3") << "first header in order, whole";
  Context t;
  t.listener = Listener::kTLS;
  t.peer = "203.0.113.5:4000";
  // The same headers as above, now on HTTPS, where they must have no effect.
  t.headers = u.headers;
  EXPECT_EQ(GetUserIP(t, true), "203.0.113.5:4000");
  // The shortcut compares the whole peer text, so a bare "::1" matches while a peer with a port is
  // returned as it stands.
  t.peer = "::1";
  EXPECT_EQ(GetUserIP(t, true), "127.0.0.1");
}

}  // namespace
}  // namespace HTTPServ
