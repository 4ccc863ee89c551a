/*
 * Checks the text of the listen block, the HTTP/2 line and the nginx version probe. The block
 * tests build a record with Site and Port and pass a hand-filled ListenEnv, so the host's nginx
 * build and global parameters play no part. Whole-text comparisons run through Tags first. The
 * version tests run a real or stub nginx, and since the probe's cache outlives a call, each
 * expected run count builds on the calls before it.
 */
#include "sites/nginxsites/listen.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/support.h"

namespace nginxsites {
namespace {

using NginxStructs::NginxPorts;
using NginxStructs::NginxSingleMainConf;

// Caller tags carry line numbers; golden texts use "TAG".
std::string Tags(std::string text) {
  // Turns a tag such as listen.cpp[nginxsites.Foo:12] into TAG, so moving code within listen.cpp
  // does not change a golden text.
  static const re2::RE2 kTag(R"(listen\.cpp\[nginxsites\.[A-Za-z0-9_]+:[0-9]+\])");
  RE2::GlobalReplace(&text, kTag, "TAG");
  return text;
}

NginxPorts Port(std::int64_t port, std::int64_t ssl = 0, std::int64_t http2 = 0,
                std::string iface = "", std::int64_t pp = 0, std::int64_t udp = 0) {
  NginxPorts p;
  p.Port = port;
  p.Ssl = ssl;
  p.Http2 = http2;
  p.Interface = std::move(iface);
  p.Proxy_protocol = pp;
  p.Udp = udp;
  return p;
}

// A site able to serve TLS: frontend TLS is on and the certificate name is long enough for the ssl
// option.
NginxSingleMainConf Site(std::vector<NginxPorts> ports) {
  NginxSingleMainConf s;
  s.ID = 7;
  s.Type = 2;
  s.Servicename = "www";
  s.IsFrontendSSL = true;
  s.Ssl_certificate = "www-cert";
  s.ListentPorts = std::move(ports);
  return s;
}

// The comment lines after a listen line when the proxy protocol is off and no real-IP addresses
// are set. The zeros and the space at the end are part of the expected text.
constexpr const char* kTail =
    "#\tIs Global NginxProxyProtocol=0 NginxConfig.NginxProxyProtocol=0 "
    "Config.Proxy_protocol=0  ? TAG\n#\tNginxLBIpaddr=0bytes TAG ";

ListenEnv Modern() { return {true, true, 0, 0}; }

// Whole blocks are compared, so line order and spacing count too: a port without options keeps a
// space before the semicolon ("listen 80 ;"), one with options does not ("listen 443 ssl;"). The
// HTTP/2 line comes once, after the ports.
TEST(ListenPortsDirectiveTest, GoldenBlocks) {
  const std::string t = kTail;
  struct Case {
    const char* name;
    NginxSingleMainConf site;
    ListenEnv env;
    std::string want;
  } cases[] = {
      {"http_and_https_with_http2", Site({Port(80), Port(443, 1, 1)}), Modern(),
       "#\tTAG: 2 rows, Default server:0\n\tlisten 80 ;\n" + t + "\n\tlisten 443 ssl;\n" + t +
           "\n#\tIs HTTP2 ? TAG\n\thttp2 on;"},
      {"nginx_below_1_25_1_takes_the_listen_parameter",
       Site({Port(80), Port(443, 1, 1)}),
       {true, false, 0, 0},
       "#\tTAG: 2 rows, Default server:0\n\tlisten 80 ;\n" + t + "\n\tlisten 443 ssl http2;\n" + t +
           "\n#\tIs HTTP2 ? TAG\n#\thttp2 on; is a listen parameter below nginx 1.25.1"},
      {"no_http2_module",
       Site({Port(443, 1, 1)}),
       {false, false, 0, 0},
       "#\tTAG: 1 rows, Default server:0\n#\tTAG Port: 443 http_v2_module not compiled, turn to 0 "
       "http2 option\n\tlisten 443 ssl;\n" +
           t + "\n#\tIs HTTP2 ? TAG\n#\t http_v2_module is not compiled TAG"},
      {"empty_row_counted_but_silent", Site({Port(0), Port(8080)}), Modern(),
       "#\tTAG: 2 rows, Default server:0\n\tlisten 8080 ;\n" + t +
           "\n#\tIs HTTP2 ? TAG\n\thttp2 off;"},
  };
  for (auto& c : cases) {
    auto got = ListenPortsDirective(c.site, c.env);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(Tags(*got), c.want) << c.name;
  }
}

// One record is changed step by step, so the type 14 case still has the redirect flag and the lone
// port 80 that made the call before it fail.
TEST(ListenPortsDirectiveTest, RedirectAndStreamAndDefaults) {
  auto site = Site({Port(80), Port(443, 1, 1)});
  site.Redirect80To443 = 1;
  auto got = ListenPortsDirective(site, Modern());
  ASSERT_TRUE(got);
  EXPECT_NE(Tags(*got).find("\n#\tTAG Skipped 80 port (Redirect80To443)\n\tlisten 443 ssl;\n"),
            std::string::npos)
      << *got;

  // Only port 80 under the redirect: no listen line, an error.
  site.ListentPorts = std::vector<NginxPorts>{Port(80)};
  got = ListenPortsDirective(site, Modern());
  ASSERT_FALSE(got);
  EXPECT_EQ(Tags(got.error().text()), "TAG No listen and interfaces ports defined for type:2");

  // The default site keeps its block without listen lines.
  site.Type = 14;
  got = ListenPortsDirective(site, Modern());
  ASSERT_TRUE(got);
  EXPECT_EQ(Tags(*got),
            "#\tTAG: 1 rows, Default server:0\n#\tTAG Skipped 80 port (Redirect80To443)\n"
            "#\tIs HTTP2 ? TAG\n\thttp2 off;");

  // A stream port: udp, never ssl, no comments, no HTTP/2 line.
  auto stream = Site({Port(53, 1, 1, "", 1, 1)});
  stream.Type = 5;
  stream.IsDefault = 1;
  // The environment would allow http2 as a listen parameter and the proxy protocol, and the row
  // asks for both and for ssl. The exact text shows that a stream keeps just udp and
  // default_server.
  got = ListenPortsDirective(stream, {true, false, 10, 1});
  ASSERT_TRUE(got);
  EXPECT_EQ(Tags(*got), "#\tTAG: 1 rows, Default server:1\n\tlisten 53 udp default_server;");
  EXPECT_EQ(TokenHTTP2(stream, Modern()), "");
}

// Pulls two conditions apart: a two-character certificate name removes ssl from the listen line
// but leaves http2 on, while clearing IsFrontendSSL turns http2 off.
TEST(ListenPortsDirectiveTest, HttpTwoNeedsFrontendTlsButNotTheCertificateName) {
  auto site = Site({Port(443, 1, 1)});
  site.Ssl_certificate = "ab";  // too short for "ssl"
  auto got = ListenPortsDirective(site, Modern());
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("\tlisten 443 ;"), std::string::npos);
  EXPECT_TRUE(got->ends_with("\thttp2 on;"));
  site.IsFrontendSSL = false;
  EXPECT_EQ(TokenHTTP2(site, Modern()), "\thttp2 off;");
}

// The proxy_protocol option needs the global switch, a site or port switch, and real-IP address
// bytes: 0 is too few, 4 is enough. The real-IP lines need more: none at 4, present at 9. Their
// header is proxy_protocol when a port uses the protocol, even one listed after a plain port, and
// X-Forwarded-For otherwise.
TEST(ListenPortsDirectiveTest, ProxyProtocolAndRealIp) {
  struct Case {
    const char* name;
    std::vector<NginxPorts> ports;
    std::int64_t site_pp;
    ListenEnv env;
    bool pp_option;
    std::string real_ip;  // expected real-IP lines, "" for none
  } cases[] = {
      {"global_on_but_no_trusted_addresses",
       {Port(80, 0, 0, "", 1)},
       1,
       {true, true, 0, 1},
       false,
       ""},
      {"four_bytes_allow_protocol_not_real_ip",
       {Port(80, 0, 0, "", 1)},
       0,
       {true, true, 4, 1},
       true,
       ""},
      {"site_switch",
       {Port(80)},
       1,
       {true, true, 9, 1},
       true,
       "\treal_ip_header proxy_protocol;\n\treal_ip_recursive on;"},
      {"later_port_keeps_proxy_protocol_header",
       {Port(8080), Port(80, 0, 0, "", 1)},
       0,
       {true, true, 9, 1},
       true,
       "\treal_ip_header proxy_protocol;\n\treal_ip_recursive on;"},
      {"no_proxy_protocol_forwarded_for",
       {Port(80)},
       0,
       {true, true, 9, 1},
       false,
       "\treal_ip_header X-Forwarded-For;\n\treal_ip_recursive on;"},
      {"global_off",
       {Port(80, 0, 0, "", 1)},
       1,
       {true, true, 9, 0},
       false,
       "\treal_ip_header X-Forwarded-For;\n\treal_ip_recursive on;"},
  };
  for (auto& c : cases) {
    auto site = Site(c.ports);
    site.NginxProxyProtocol = c.site_pp;
    auto got = ListenPortsDirective(site, c.env);
    ASSERT_TRUE(got) << c.name;
    // On a listen line the option is followed by a comment line, hence the line break and # in the
    // search. The real_ip_header line also ends in proxy_protocol, but a tab follows it, so it
    // does not count.
    EXPECT_EQ(got->find("proxy_protocol;") != std::string::npos &&
                  got->find(" proxy_protocol;\n#") != std::string::npos,
              c.pp_option)
        << c.name << "\n"
        << *got;
    if (c.real_ip.empty()) {
      EXPECT_EQ(got->find("real_ip_"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(got->find("\n" + c.real_ip + "\n#\tIs HTTP2"), std::string::npos) << c.name << "\n"
                                                                                  << *got;
    }
  }
}

// The TempRoot's private network holds the links these cases make.
TEST(ListenPortsDirectiveTest, InterfaceAddresses) {
  // Must exist before the ip commands run, or they would create the links in the host's network.
  testsupport::TempRoot root;
  ASSERT_EQ(std::system("ip link add lst0 type veth peer name lst0p && "
                        "ip addr add 10.9.0.5/24 dev lst0 && ip link add lst1 type veth peer name "
                        "lst1p"),
            0);
  struct Case {
    const char* name;
    const char* iface;
    const char* want;  // listen line, or "" for none
  } cases[] = {
      {"short_name_listens_everywhere", "et0", "\tlisten 8080 ;"},
      {"address_of_interface", "lst0", "\tlisten 10.9.0.5:8080 ;"},
      {"no_ipv4_resolves_to_loopback", "lst1", ""},
      {"missing_interface", "nosuch9", ""},
  };
  for (auto& c : cases) {
    // Port 9090 gives a listen line in each case, so a case without one for 8080 still yields a
    // block and not the error.
    auto got = ListenPortsDirective(Site({Port(8080, 0, 0, c.iface), Port(9090)}), Modern());
    ASSERT_TRUE(got) << c.name;
    if (*c.want) {
      EXPECT_NE(got->find(std::string("\n") + c.want + "\n"), std::string::npos) << c.name << "\n"
                                                                                 << *got;
    } else {
      EXPECT_EQ(got->find("listen 8080"), std::string::npos) << c.name;
      EXPECT_EQ(got->find("8080 ;"), std::string::npos) << c.name;
    }
  }
}

TEST(NginxVersionTest, InstalledNginxAndDirectiveThreshold) {
  EXPECT_EQ(NginxVersion(), "1.22.1");
  struct Case {
    const char* version;
    bool directive;
  } cases[] = {{"1.22.1", false}, {"1.25.0", false}, {"1.25.1", true},
               {"1.26", true},    {"2.0.0", true},   {"", false}};
  for (auto& c : cases) EXPECT_EQ(Http2Directive(c.version), c.directive) << c.version;
}

// The version is asked once per binary: an nginx found under another path,
// or replaced in place, is asked again; a failed probe is not kept.
TEST(NginxVersionTest, AskedOncePerBinary) {
  testsupport::TempRoot root;
  const std::string stubs = root("/stubs");
  ::mkdir(stubs.c_str(), 0755);
  // Replaced by rename, as a package upgrade does: a new inode.
  auto install = [&](const std::string& dir, const std::string& version, int status) {
    const std::string tmp = dir + "/nginx.new";
    // The stub adds one line to /calls per run, which runs counts, and prints to standard error as
    // "nginx -v" does. It can report a version and still fail.
    testsupport::WriteFile(tmp, "#!/bin/sh\necho \"$*\" >> " + root("/calls") +
                                    "\necho \"nginx version: nginx/" + version + "\" >&2\nexit " +
                                    std::to_string(status) + "\n");
    ::chmod(tmp.c_str(), 0755);
    ASSERT_EQ(std::rename(tmp.c_str(), (dir + "/nginx").c_str()), 0);
  };
  auto runs = [&] {
    const std::string calls = testsupport::ReadFile(root("/calls"));
    return std::count(calls.begin(), calls.end(), '\n');
  };
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", stubs.c_str(), 1);

  install(stubs, "1.25.3", 0);
  EXPECT_EQ(NginxVersion(), "1.25.3");
  EXPECT_EQ(NginxVersion(), "1.25.3");
  EXPECT_EQ(runs(), 1);

  install(stubs, "1.27.0", 0);
  EXPECT_EQ(NginxVersion(), "1.27.0");
  EXPECT_EQ(runs(), 2);

  // This stub prints a version but exits with 1, so the answer is empty. Both calls run it again,
  // which takes the count from 2 to 4.
  install(stubs, "1.27.0", 1);
  EXPECT_EQ(NginxVersion(), "");
  EXPECT_EQ(NginxVersion(), "");
  EXPECT_EQ(runs(), 4);

  const std::string other = root("/other");
  ::mkdir(other.c_str(), 0755);
  install(other, "1.26.1", 0);
  ::setenv("REVERSE_PROXY_PROGRAM_DIRS", other.c_str(), 1);
  EXPECT_EQ(NginxVersion(), "1.26.1");
  EXPECT_EQ(runs(), 5);

  ::unsetenv("REVERSE_PROXY_PROGRAM_DIRS");
  // The default search finds the installed nginx again, and later tests do not see the stub
  // directory.
  EXPECT_EQ(NginxVersion(), "1.22.1");
}

}  // namespace
}  // namespace nginxsites
