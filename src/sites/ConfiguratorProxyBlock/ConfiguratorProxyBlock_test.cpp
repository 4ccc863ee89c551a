/*
 * Checks the generated nginx text and the bot-check script against expected pieces. The SetHeaders
 * tests start from one plain site, change a few fields and look for lines that must or must not
 * appear, while one golden test pins the full layout. The Build tests run under a temporary root,
 * because Build deletes and writes the script on disk. Generated Lua is also given to luajit,
 * which must be installed, to prove that it compiles.
 */
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/futils/files.h"
#include "sites/sitehooks/proxy.h"
#include "support/support.h"

namespace ConfiguratorProxyBlock {
namespace {

using NginxStructs::NginxBackends;

// Caller tags carry line numbers; golden texts compare them as "TAG".
std::string Untag(std::string text) {
  // Matches a name, then a bracket holding a name, a colon and digits. Without the replacement,
  // moving code in the source would change the digits and break the exact comparisons.
  static const re2::RE2 tag("[A-Za-z0-9_.+-]+\\[[A-Za-z0-9_.]+:[0-9]+\\]");
  re2::RE2::GlobalReplace(&text, tag, "TAG");
  return text;
}

// Plain substring search, so an expected piece with several lines also proves their order and that
// nothing stands between them.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The common starting point: loaded backends, since Build stops without them, and a single default
// backend. The version is "1.0" so that a type which forces 1.1 shows a visible change. The ID 12
// reappears in expected names such as cookie_exists12 and nginxcache12.
NginxSingleMainConf Site() {
  NginxSingleMainConf s;
  s.ID = 12;
  s.Type = 2;
  s.BackendsLoaded = true;
  s.Proxy_http_version = "1.0";
  s.Backends = std::vector<NginxBackends>{NginxBackends{}};
  return s;
}

// Pins order and blank lines. The three leading newlines are the empty resolver, cookie and header
// hook entries; the blank line after the cache comment is the unset download rate. A new maker in
// SetHeaders changes this text even when it returns an empty string.
TEST(SetHeaders, GoldenTextOfAPlainSite) {
  EXPECT_EQ(Untag(SetHeaders(false, Site()).Render("\t")),
            "\n\n\n#\tNginxredisCache() Cache is not enabled\n\n"
            "\tproxy_set_header Host $host;\n\tproxy_redirect default;\n"
            "\tproxy_http_version 1.0;\n\tproxy_set_header Connection \"\";\n"
            "\tproxy_set_header X-Real-IP $remote_addr;\n"
            "\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
            "\tproxy_set_header X-Forwarded-Proto $scheme;\n"
            "\tproxy_set_header Accept-Encoding \"\";\n#\tBackends:1 TAG");
}

// Each row edits a fresh plain site, then lists pieces the text must hold and pieces it must not.
// An empty `absent` list means that only presence is checked.
TEST(SetHeaders, SiteVariants) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; all they need comes
    // through the site argument.
    void (*edit)(NginxSingleMainConf&);
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases = {
      {"static site stops after the cache lines",
       [](NginxSingleMainConf& s) { s.Type = 9; },
       {"#\tNginxredisCache() Cache is not enabled"},
       {"proxy_http_version", "X-Real-IP", "Host"}},
      {"DNS over HTTPS: 1.1, no Host, no forwarding lines",
       [](NginxSingleMainConf& s) { s.Type = 15; },
       {"\tproxy_http_version 1.1;\n\tproxy_set_header Connection \"\";"},
       {"Host", "X-Real-IP", "X-Forwarded"}},
      {"Mattermost: fixed lines, then 1.1",
       [](NginxSingleMainConf& s) { s.Type = 19; },
       {"\tproxy_set_header X-Frame-Options SAMEORIGIN;\n\tproxy_read_timeout 600s;\n"
        "\tproxy_buffer_size 16k;\n\tproxy_buffers 256 16k;\n\n\tproxy_set_header Host $host;"
        "\n\tproxy_redirect default;\n\tproxy_http_version 1.1;"},
       {"proxy_http_version 1.0"}},
      {"resolvers keep valid addresses, IPv6 in brackets",
       [](NginxSingleMainConf& s) { s.Resolvers = "10.1.2.3; 0.0.0.0 ::1,-,!nil,bogus"; },
       {"\tresolver 10.1.2.3 [::1];\n\tresolver_timeout 3s;"},
       {"0.0.0.0", "bogus"}},
      {"no valid resolver, no line",
       [](NginxSingleMainConf& s) { s.Resolvers = "0.0.0.0;-"; },
       {},
       {"resolver"}},
      {"short cookie lifetime becomes an hour",
       [](NginxSingleMainConf& s) {
         s.LBMethod = 3;
         // 10 is below the 30-second floor of cookieCheck, so the expected Lua adds 3600.
         s.LBCookiesTime = 10;
       },
       {"\taccess_by_lua_block {\n\t\tif ngx.var.cookie_exists12 == \"0\" then\n"
        "\t\tlocal expires = ngx.cookie_time(ngx.time() + 3600)",
        "\"lbsessionid=\" .. ngx.var.request_id .. \"; Expires=\" .. expires .. \"; Path=/\""},
       {}},
      {"download rate in bytes",
       [](NginxSingleMainConf& s) { s.Proxy_download_rate = 100; },
       {"#\t Download rate limited to 100 bytes per second can be driven by X-Accel-Limit-Rate\n"
        "\tlimit_rate 102400;"},
       {}},
      {"host header given as a URL",
       [](NginxSingleMainConf& s) { s.HostHeader = "HTTPS://Intra.Example.COM:8443/app/x"; },
       {"\tproxy_set_header Host intra.example.com;\n"
        "\tproxy_redirect http://intra.example.com/ /;\n"
        "\tproxy_redirect https://intra.example.com/ /;"},
       {"proxy_redirect default"}},
      {"host header that nginx cannot take is left out",
       [](NginxSingleMainConf& s) { s.HostHeader = "a$b;c"; },
       {"#\tHostHeader left out: value holds \"$\"", "\tproxy_set_header Host $host;"},
       {"Host a$b"}},
      {"dynamic destination as Host, forced",
       [](NginxSingleMainConf& s) {
         // SetHeaders returns nothing for a dynamic site unless forced; the loop below passes
         // force when this flag is 1.
         s.ForwardServersDynamics = 1;
         s.FSDynamicsExt = 1;
         // The part from the first dot, ".example.com", is swapped for ".$dynaExt", and the prefix
         // variable goes in front.
         s.FSDynamicsDst = "www.example.com";
       },
       {"\tproxy_set_header Host $dynaPrefix.www.$dynaExt;"},
       {}},
      {"TLS backend: X-Forwarded-Proto twice, then protocols",
       [](NginxSingleMainConf& s) { s.BackendsCountOfSSL = 1; },
       {"\tproxy_set_header X-Forwarded-Proto $scheme;",
        "\tproxy_set_header X-Forwarded-Proto https;\n\tproxy_ssl_protocols TLSv1.2 TLSv1.3;\n"
        "\tproxy_ssl_ciphers DEFAULT;"},
       {}},
      {"TLS backend with insecure defaults",
       [](NginxSingleMainConf& s) {
         s.BackendsCountOfSSL = 1;
         // With 1 the https forwarding line stays, but the protocol and cipher lines are left out.
         s.DisableInsecure = 1;
       },
       {"\tproxy_set_header X-Forwarded-Proto https;"},
       {"proxy_ssl_protocols"}},
      {"proxy protocol backend, web sockets, cloud headers, TLS name",
       [](NginxSingleMainConf& s) {
         // Site() always supplies one backend, so front() is valid here.
         s.Backends->front().Proxyproto = 1;
         s.WebSocketsSupport = 1;
         s.EnableBrenikacloudCapabilites = 1;
         s.ProxySslServerName = 1;
         // The outer spaces and capitals are deliberate: the expected name is trimmed and in lower
         // case.
         s.ProxySslName = " Back.Example ";
       },
       {"\tproxy_ssl_server_name on;\n\tproxy_ssl_name back.example;",
        "\tproxy_set_header Upgrade $http_upgrade;\n"
        "\tproxy_set_header Connection $connection_upgrade;",
        "\tproxy_set_header X-Forwarded-Host $host:$server_port;\n"
        "\tproxy_set_header X-Forwarded-Port $server_port;",
        "\tproxy_set_header Host $host:$server_port;\n\tproxy_redirect off;",
        "\tproxy_set_header Proxy-Protocol $remote_addr;"},
       {}},
      {"redis cache lines",
       [](NginxSingleMainConf& s) { s.Cgicache = 1; },
       {"\tset $key \"nginxcache12$request_method$request_uri\";",
        "\tsrcache_store PUT /redis-store key=$escaped_key;"},
       {}},
      {"disk cache wins over redis",
       [](NginxSingleMainConf& s) {
         // Both caches are on at once, which shows that NginxCachesDir is tested before Cgicache.
         s.Cgicache = 1;
         s.NginxCachesDir = 1;
       },
       {"#\tNginxredisCache() Cache on disk is active, aborting redis-cache"},
       {"srcache"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new site for each row, so an edit cannot leak into the next one.
    NginxSingleMainConf s = Site();
    c.edit(s);
    // Force is given only to the dynamic row, which would otherwise render as empty text; the
    // other rows take the unforced path that Build uses.
    const std::string text = SetHeaders(s.ForwardServersDynamics == 1, s).Render("\t");
    for (const auto& p : c.present) EXPECT_TRUE(Has(text, p)) << p << "\n---\n" << text;
    for (const auto& a : c.absent) EXPECT_FALSE(Has(text, a)) << a << "\n---\n" << text;
  }
}

TEST(SetHeaders, SplitOrDynamicBackendsLeaveTheHeadersToTheNamedLocations) {
  NginxSingleMainConf s = Site();
  s.BackendsMustSplitted = true;
  EXPECT_EQ(SetHeaders(false, s).Render("\t"), "");
  // The same split site with force set renders the full part, as the named locations need it.
  EXPECT_TRUE(Has(SetHeaders(true, s).Render("\t"), "X-Real-IP"));
  // Starts again from a plain site, so the split flag is cleared and the dynamic flag alone has to
  // empty the text.
  s = Site();
  s.ForwardServersDynamics = 1;
  EXPECT_EQ(SetHeaders(false, s).Render("\t"), "");
}

// Covers both extension modes. "intranet" has no dot and "a.b" has one character after it, so both
// get the variable appended; with extension 0 the name is kept whole. The value with "$" is
// refused and gives an empty string.
TEST(DynamicDestination, SuffixRules) {
  struct Case {
    std::int64_t ext;
    const char* dst;
    const char* want;
  } cases[] = {
      {1, "www.example.com", "$dynaPrefix.www.$dynaExt"},
      {1, "intranet", "$dynaPrefix.intranet.$dynaExt"},
      {1, "a.b", "$dynaPrefix.a.b.$dynaExt"},
      {0, "www.example.com", "$dynaPrefix.www.example.com"},
      {1, "evil$host.example", ""},
  };
  for (const auto& c : cases) {
    // A default site is enough, because dynamicDestinationVars reads just the two fields set here.
    NginxSingleMainConf s;
    s.FSDynamicsExt = c.ext;
    s.FSDynamicsDst = c.dst;
    EXPECT_EQ(internal::dynamicDestinationVars(s), c.want) << c.dst;
  }
}

// Gives each Build test its own temporary root, under which the bot-check script is deleted and
// written.
class ProxyBlockBuild : public ::testing::Test {
 protected:
  // The hook is shared by the whole program, so one set in a test would still answer in later
  // tests without this reset.
  void TearDown() override { sitehooks::PerSiteExpertCacheInLocation.Reset(); }
  testsupport::TempRoot root;
};

// The comparison is exact: the alert must stand alone, with no target, header or bot-check line
// after it.
TEST_F(ProxyBlockBuild, WithoutLoadedBackendsOnlyTheAlert) {
  NginxSingleMainConf s = Site();
  s.BackendsLoaded = false;
  EXPECT_EQ(Untag(Build(s).Render("\t")),
            "#\tTAG ALERT: Backends was not loaded before this function!");
}

TEST_F(ProxyBlockBuild, SplitSiteKeepsItsLocationLinesButNoHeaders) {
  // A recognisable line from the hook lets the test see where Build places it, right after the
  // bot-check line.
  sitehooks::PerSiteExpertCacheInLocation.Set(
      [](const NginxSingleMainConf&) { return std::string("\t# expert cache"); });
  NginxSingleMainConf s = Site();
  s.BackendsMustSplitted = true;
  s.FingerPrinting = 1;
  const std::string text = Untag(Build(s).Render("\t"));
  // One piece spanning all these lines fixes their order: tag, both filters, bot check, cache
  // hook. BotChecker is unset, so the script line reads as disabled.
  EXPECT_TRUE(
      Has(text,
          "#\tTAG\n"
          "\t\tsub_filter '</head>' '<script src=\"/fingerprint/query/12\"></script></head>';\n"
          "\t\tsub_filter '</HEAD>' '<script src=\"/fingerprint/query/12\"></script></HEAD>';\n"
          "#\tTAG : feature disabled\n\t# expert cache\n"))
      << text;
  // The target of a split site is a jump to a named location carrying the ID, and that location
  // holds the headers.
  EXPECT_TRUE(Has(text, "ngx.exec(\"@https_backend12\")")) << text;
  EXPECT_FALSE(Has(text, "proxy_set_header")) << text;

  // The site is still split here; the static branch of Build comes before Dispatch, so the type
  // decides.
  s.Type = 9;
  EXPECT_TRUE(Has(Untag(Build(s).Render("\t")), "#\tTAG Type 9, no backed must be defined"));
}

TEST_F(ProxyBlockBuild, BotCheckScriptFollowsTheSwitch) {
  NginxSingleMainConf s = Site();
  s.BotChecker = 1;
  const std::string path = root("/etc/nginx/lua/BotHeader.12.lua");
  const std::string text = Build(s).Render("\t");
  EXPECT_TRUE(Has(text, "\trewrite_by_lua_file " + path + ";")) << text;
  // ASSERT rather than EXPECT, since the checks that follow read this file.
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::string lua = testsupport::ReadFile(path);
  // Searching backwards from position 0 can match only at the start, so this proves that the
  // script opens with its own path as a comment.
  EXPECT_EQ(lua.rfind("-- " + path + "\n", 0), 0u);
  // The client address is what nginx established, never a header.
  for (const char* header : {"x-forwarded-for", "X-Forwarded-For", "forwarded", "Forwarded"}) {
    EXPECT_FALSE(Has(lua, header)) << header;
  }
  // The pieces cover the address sources, the site ID, the daemon socket and path, the time-outs,
  // the syslog names and the strict reading of the answer. They do not check order.
  for (const char* piece :
       {"ngx.var.realip_remote_addr", "ngx.var.proxy_protocol_addr", "ngx.var.remote_addr",
        "serviceid = 12,", "\"unix:", "/run/reverse-proxy.sock\"", "path = \"/botnet-checks\"",
        "set_timeouts(2000, 2000, 2000)", "\"bdtect\", \"local0\"",
        "string.match(answer, \"^%s*1%s*$\")", "ngx.ctx.bot_verified = verified"}) {
    EXPECT_TRUE(Has(lua, piece)) << piece;
  }
  // The -bl option compiles and lists bytecode without running the script, so the missing ngx
  // table does not matter. "ok" is printed only when luajit exits with success.
  auto check = testsupport::Capture("luajit -bl '" + path + "' >/dev/null 2>&1 && echo ok");
  EXPECT_EQ(check, "ok\n") << lua;

  // Same site, switch off: the next Build must delete the script that the first one wrote, not
  // just drop the directive.
  s.BotChecker = 0;
  EXPECT_TRUE(Has(Untag(Build(s).Render("\t")), "#\tTAG : feature disabled"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// luaCookie returns nginx text, so the wrapper must come off before luajit can read the Lua
// inside.
TEST_F(ProxyBlockBuild, GeneratedLuaBlocksCompile) {
  NginxSingleMainConf s = Site();
  s.LBMethod = 3;
  std::string block = internal::luaCookie(s);
  // The body of the access block is plain Lua.
  block = block.substr(block.find('\n') + 1);
  // Cuts the last line, the closing brace of the block; the step above removed the opening
  // access_by_lua_block line.
  block = block.substr(0, block.rfind('\n'));
  const std::string file = root("/cookie.lua");
  testsupport::WriteFile(file, block);
  EXPECT_EQ(testsupport::Capture("luajit -bl '" + file + "' >/dev/null 2>&1 && echo ok"), "ok\n")
      << block;
}

}  // namespace
}  // namespace ConfiguratorProxyBlock
