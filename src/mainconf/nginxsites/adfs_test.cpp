/*
 * Checks the proxy directives that adfsProxyBody makes from a site record, by comparing strings
 * alone. One test compares the whole text for a record with nothing but its ID set; the other runs
 * a table of cases, each a function that changes a fresh record, with parts that must and must not
 * occur in the result. Both expect proxy_pass as the closing directive, with the site ID at the
 * end of the upstream name.
 */
#include "mainconf/nginxsites/adfs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nginxsites {
namespace {

using NginxStructs::NginxSingleMainConf;

// A plain substring search: a part given with its tabs and line end pins a whole directive, while
// a short one such as "$host;" rules that ending out in the whole text.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AdfsProxyBody, DefaultsGolden) {
  NginxSingleMainConf s;
  s.ID = 7;
  EXPECT_EQ(adfsProxyBody(s),
            "\t\tproxy_ssl_server_name on;\n"
            "\t\tproxy_ssl_name $host;\n"
            "\t\tproxy_set_header Host $host;\n"
            "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
            "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
            "\t\tproxy_ssl_session_reuse off;\n"
            "\t\tproxy_buffering off;\n"
            "\t\tproxy_request_buffering off;\n"
            "\t\tproxy_http_version 1.1;\n"
            "\t\tproxy_redirect https://$host https://;\n"
            "\t\tproxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
            "\t\tproxy_ssl_ciphers DEFAULT;\n"
            "\t\tproxy_pass https://backends7;");
}

TEST(AdfsProxyBody, ConditionalLines) {
  struct Case {
    const char* name;
    // Runs on a record that already has its ID, so a case sets only the fields it is about.
    std::function<void(NginxSingleMainConf&)> set;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"host header names the TLS name too",
       [](NginxSingleMainConf& s) { s.HostHeader = "adfs.lan"; },
       {"\t\tproxy_ssl_name adfs.lan;\n", "\t\tproxy_set_header Host adfs.lan;\n"},
       {"$host;"}},
      {"TLS name of its own",
       [](NginxSingleMainConf& s) {
         s.HostHeader = "adfs.lan";
         // The switch and the name work together: with both set the TLS name becomes sts.corp,
         // while the Host header stays adfs.lan.
         s.ProxySslServerName = 1;
         s.ProxySslName = "sts.corp";
       },
       {"\t\tproxy_ssl_name sts.corp;\n", "\t\tproxy_set_header Host adfs.lan;\n"},
       {}},
      {"TLS name of two characters falls back to the host",
       [](NginxSingleMainConf& s) {
         s.HostHeader = "adfs.lan";
         s.ProxySslServerName = 1;
         s.ProxySslName = "ab";
       },
       {"\t\tproxy_ssl_name adfs.lan;\n"},
       {"ab;"}},
      {"TLS name unused while the switch is off",
       [](NginxSingleMainConf& s) { s.ProxySslName = "sts.corp"; },
       {"\t\tproxy_ssl_name $host;\n"},
       {"sts.corp"}},
      {"one-character X-MS-Proxy: no header, still the redirect target",
       [](NginxSingleMainConf& s) {
         s.HostHeader = "adfs.lan";
         s.XMSProxyHeader = "x";
       },
       {"\t\tproxy_redirect https://adfs.lan https://x;\n"},
       {"X-MS-Proxy"}},
      {"X-MS-Proxy header and redirect",
       [](NginxSingleMainConf& s) { s.XMSProxyHeader = "proxy.corp"; },
       {"\t\tproxy_set_header X-MS-Proxy proxy.corp;\n",
        "\t\tproxy_redirect https://$host https://proxy.corp;\n"},
       {}},
      {"forced redirect passes redirects unchanged",
       [](NginxSingleMainConf& s) {
         s.XMSProxyHeader = "proxy.corp";
         s.AdfsForceRedirect = 1;
       },
       {"\t\tproxy_redirect off;\n"},
       {"proxy_redirect https"}},
      {"insecure protocols disabled: no protocol or cipher lines",
       [](NginxSingleMainConf& s) { s.DisableInsecure = 1; },
       {"\t\tproxy_http_version 1.1;\n"},
       {"proxy_ssl_protocols", "proxy_ssl_ciphers"}},
      // Console values that nginx would read as variables or as the end of
      // a directive never reach the text.
      {"host header with a variable is refused",
       [](NginxSingleMainConf& s) { s.HostHeader = "a$b"; },
       {"#\tHostHeader left out: value holds \"$\"\n", "\t\tproxy_set_header Host $host;\n",
        "\t\tproxy_redirect https://$host https://;\n"},
       {"a$b"}},
      {"host header with a semicolon is quoted",
       [](NginxSingleMainConf& s) { s.HostHeader = "a b;c"; },
       {"\t\tproxy_set_header Host \"a b;c\";\n",
        "\t\tproxy_redirect \"https://a b;c\" https://;\n"},
       {}},
      {"TLS name with a line break is refused",
       [](NginxSingleMainConf& s) {
         // The host is set too, so the result shows which fallback applies: proxy_ssl_name takes
         // adfs.lan, not $host. Not even the part before the line break may reach the text.
         s.HostHeader = "adfs.lan";
         s.ProxySslServerName = 1;
         s.ProxySslName = "sts\n}";
       },
       {"#\tProxySslName left out: value holds a line break\n", "\t\tproxy_ssl_name adfs.lan;\n"},
       {"sts"}},
      {"X-MS-Proxy with a variable drops its header and the redirect",
       [](NginxSingleMainConf& s) { s.XMSProxyHeader = "p$x"; },
       {"#\tXMSProxyHeader left out: value holds \"$\"\n"},
       {"X-MS-Proxy p", "proxy_redirect"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NginxSingleMainConf s;
    s.ID = 3;
    c.set(s);
    // The body ends without a line end; adding one lets a part that closes with "\n" match the
    // last directive as well.
    const std::string body = adfsProxyBody(s) + "\n";
    for (const auto& p : c.present) EXPECT_TRUE(Has(body, p)) << p << "\n" << body;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(body, a)) << a << "\n" << body;
    // Checked for each case, so a refused or dropped value must not cost the site its proxy_pass:
    // ID 3 gives backends3.
    EXPECT_TRUE(body.ends_with("\t\tproxy_pass https://backends3;\n")) << body;
  }
}

}  // namespace
}  // namespace nginxsites
