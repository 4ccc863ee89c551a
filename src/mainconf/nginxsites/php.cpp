/*
 * Generates the nginx server file of a site whose scripts run in a local PHP engine. ReversePHP
 * gives BuildSite two steps: ReadPhp does the disk work and fills in defaults in the site record,
 * then PhpTexts turns that record and the collected inputs into text. The order matters, since the
 * text relies on fields that ReadPhp sets, such as Phpengine and WebDavEnabled. Both steps ask
 * RedirectsOnly and must get the same answer: a site that only redirects gets one small server,
 * and the inputs for the full form stay empty.
 */
#include "mainconf/nginxsites/php.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/sitehelpers.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/staticdav.h"
#include "mainconf/nginxsites/staticweb.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/nginxsites/pieces.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace nginxsites {

namespace {

// Mapping a number twice gives the same result, so ReadPhp can store the mapped engine and
// PhpDocumentRoot and PhpSocket can still map what they are given.
std::int64_t Engine(std::int64_t engine) { return engine == 0 ? 1 : engine; }

// Writes "<?php phpinfo() ?>" into the engine's document root unless an
// index.php is there; a missing document root makes the write fail, which
// the nginx test does not depend on.
void EnsureIndexPhp(const std::string& document_root) {
  const std::string index = document_root + "/index.php";
  if (futils::FileExists(index)) return;
  if (auto r = futils::FilePutContentsNew(index, "<?php phpinfo() ?>"); !r) {
    rplog::Debug("{} {}", futils::GetCalleRuntime(), r.error().text());
    return;
  }
  // Reached only for a file written just now; an index.php that was already there keeps its mode
  // and owner.
  futils::Chmod(index, 0644);
  futils::ChownFile(index, "www-data", "www-data");
}

// One shape for reading the base, reading the features and writing the server level, so that what
// is read matches what is written.
constexpr SkeletonShape kPhpShape{.extensions = false, .limit_conn = true, .acme_hook = false};

// The site-wide redirect rule gives lines: the site only redirects.
bool RedirectsOnly(const NginxSingleMainConf& site) {
  const auto redirect = GlobalConfigs::RedirectUri(site);
  // A rule that fails, or whose text has 4 characters or fewer, counts as no redirect.
  // AppendRedirectServer relies on this test when it takes the rule's value unchecked.
  return redirect && redirect->size() > 4;
}

std::string HeadersInclude(const NginxSingleMainConf& site) {
  return fmt::format("include {};", ConfiguratorFirstSection::HeadersFile(site));
}

// Decides both the cache lines and the bypass map. The two must agree: the lines use
// $bypass_cache<id>, and nginx refuses a configuration with an undefined variable.
bool Caches(const NginxSingleMainConf& site) {
  return site.Cgicache == 1 || site.NginxCachesDir == 1;
}

// The cache-bypass map of a site whose FastCGI cache is on.
void WriteCacheBypassMap(const NginxSingleMainConf& site) {
  if (Caches(site)) ConfiguratorMaps::ByPassCache(site);
}

}  // namespace

std::string PhpDocumentRoot(std::int64_t engine) {
  return futils::Root(fmt::format("/home/zelmar/phpreverse/{}/var/www", Engine(engine)));
}

std::string PhpSocket(std::int64_t engine) {
  return futils::Root(fmt::format("/home/zelmar/phpreverse/{}/var/run/php.sock", Engine(engine)));
}

std::string FastCgiCacheLines(const NginxSingleMainConf& site) {
  if (!Caches(site)) {
    // A comment line instead of nothing, so the caller can place the result in a location body
    // either way.
    return "\t# fastcgi_cache() \"CacheFeature\" is not enabled";
  }
  // In minutes: an unset value of 0 gives 4320, which is 3 days.
  const std::int64_t valid = site.Proxy_cache_valid == 0 ? 4320 : site.Proxy_cache_valid;
  // $skip_cache starts at 0 and each matching test raises it to 1, so one match is enough. A
  // request flagged by $skip_cache is neither answered from the cache nor stored. One flagged only
  // by the map's variable, $bypass_cache5 for site 5, is fetched fresh but may still be stored,
  // because fastcgi_no_cache does not look at that variable. The method is part of the key, so GET
  // and HEAD answers are kept apart.
  return JoinEntries({
      "\tset $skip_cache 0;",
      "\tif ($request_method = POST) {",
      "\t\tset $skip_cache 1;",
      "\t}",
      "\t# Don't use the cache for logged in users or recent commenters",
      "\tif ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|"
      "wordpress_logged_in\") {",
      "\t\tset $skip_cache 1;",
      "\t}",
      "\tif ($http_cookie ~* \"PHPSESSID\"){",
      "\t\tset $skip_cache 1;",
      "\t}",
      "\t\tfastcgi_cache php;",
      "\t\tfastcgi_cache_revalidate on;",
      "\t\tfastcgi_cache_key \"$scheme$request_method$host$request_uri\";",
      fmt::format("\t\tfastcgi_cache_valid 200 302 {}m;", valid),
      fmt::format("\t\tfastcgi_cache_bypass $skip_cache $bypass_cache{};", site.ID),
      "\t\tfastcgi_no_cache $skip_cache;",
  });
}

std::string fastcgiCache(const NginxSingleMainConf& site) {
  WriteCacheBypassMap(site);
  return FastCgiCacheLines(site);
}

std::string FastCgiBody(const NginxSingleMainConf& site) {
  std::vector<std::string> e;
  e.push_back(FastCgiCacheLines(site));
  // Engine 3 gives "unix:/home/zelmar/phpreverse/3/var/run/php.sock" under the root prefix.
  e.push_back(fmt::format("\t\tfastcgi_pass \t   {};",
                          futils::NginxQuote("unix:" + PhpSocket(site.Phpengine))));
  e.push_back("\t\tfastcgi_index index.php;");
  e.push_back("\t\tfastcgi_buffers 8 16k;");
  e.push_back("\t\tfastcgi_buffer_size 32k;");
  e.push_back("\t\tfastcgi_read_timeout 300;");
  e.push_back("\t\tfastcgi_connect_timeout 300;");
  e.push_back("\t\tfastcgi_send_timeout 300;");
  // $fastcgi_script_name and $fastcgi_path_info get their split values from the
  // fastcgi_split_path_info line that ProductionServer puts in the same location. Without it
  // PATH_INFO would be empty and "/a.php/b" would be passed on as the script name.
  for (const char* param : {
           "QUERY_STRING             $query_string",
           "REQUEST_METHOD           $request_method",
           "CONTENT_TYPE             $content_type",
           "CONTENT_LENGTH           $content_length",
           "SCRIPT_FILENAME          $document_root$fastcgi_script_name",
           "SCRIPT_NAME              $fastcgi_script_name",
           "PATH_INFO                $fastcgi_path_info",
           "PATH_TRANSLATED          $document_root$fastcgi_script_name",
           "REQUEST_URI              $request_uri",
           "DOCUMENT_URI             $document_uri",
           "DOCUMENT_ROOT            $document_root",
           "SERVER_PROTOCOL          $server_protocol",
           "GATEWAY_INTERFACE       CGI/1.1",
           "SERVER_SOFTWARE         Zelmar/1.0",
           "REMOTE_ADDR              $remote_addr",
           "REMOTE_PORT              $remote_port",
           "SERVER_ADDR              $server_addr",
           "SERVER_PORT              $server_port",
           "SERVER_NAME              $server_name",
           "HTTPS                    $https",
       }) {
    e.push_back(fmt::format("\t\tfastcgi_param   {};", param));
  }
  e.push_back("#\t\tPHP only, required if PHP was built with --enable-force-cgi-redirect");
  e.push_back("\t\tfastcgi_param   REDIRECT_STATUS         200;");
  return JoinEntries(e);
}

std::string fastcgiParams(NginxSingleMainConf site) {
  // Changes only the local copy; the caller's record keeps its 0.
  site.Phpengine = Engine(site.Phpengine);
  WriteCacheBypassMap(site);
  return FastCgiBody(site);
}

futils::Result<PhpInputs> ReadPhp(bool staging, NginxSingleMainConf& site) {
  PhpInputs in;
  in.base = ReadLocalSiteBase(staging, site, kPhpShape);
  site.TempBuild = staging;
  in.waf_in_config = Take(sitehooks::ModSecurityInConfig(site), in.side_files);
  // The fields left empty here are not read later, because PhpTexts takes its redirect branch for
  // the same site.
  if (RedirectsOnly(site)) return in;

  in.redirect_servers = ConfiguratorFirstSection::ServersBlockRedirects(site);
  in.debug_server = Take(sitehooks::DebugServer(site), in.side_files);
  // Has to precede the next steps, so that a refused path is neither created nor handed over to
  // www-data.
  if (auto allowed = AcceptWebDirectory(site); !allowed) return allowed.error();
  const std::string web_directory = futils::Root(site.WebDirectory);
  futils::CreateDir(web_directory);
  futils::ChownFolder(web_directory, "www-data", "www-data");

  in.server_in_debug = ServerInDebug(site);
  in.features = ReadServerFeatures(staging, site, kPhpShape);
  site.Phpengine = Engine(site.Phpengine);
  EnsureIndexPhp(PhpDocumentRoot(site.Phpengine));
  // WebDAV needs a user and a password of at least 3 characters each: user "bob" with password
  // "ab" turns it off. The cleared flag also shows in the comment that ProductionServer writes.
  if (site.WebDavUser.size() < 3 || site.WebDavPassword.size() < 3) site.WebDavEnabled = 0;
  if (site.WebDavEnabled == 1) in.webdav = WebDavLocation(site, web_directory);
  in.locations = Locations::Build(site);
  // Handed to the writer together with the site's other files. That is why ProductionServer uses
  // FastCgiBody and not fastcgiParams, which writes the map itself.
  if (Caches(site)) in.side_files.push_back(ConfiguratorMaps::ByPassCacheMap(site));
  return in;
}

namespace {

// The head of the file: the redirect rule's error and length.
void AppendRedirectNote(std::vector<std::string>& e, const NginxSingleMainConf& site,
                        const std::string& tag) {
  const auto redirect = GlobalConfigs::RedirectUri(site);
  e.emplace_back("");
  if (!redirect) e.push_back(fmt::format("#\t{} ", futils::CommentSafe(redirect.error().text())));
  // The length tells which form of the file follows: above 4 it is the redirect server alone. A
  // rule that failed prints 0.
  e.push_back(fmt::format("# {} GlobalRedirect={}, Redirect80To443={}", tag,
                          redirect ? redirect->size() : 0, site.Redirect80To443));
}

// The only server of a site that redirects everything.
void AppendRedirectServer(std::vector<std::string>& e, const NginxSingleMainConf& site,
                          const PhpInputs& in, const std::string& tag) {
  e.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  e.emplace_back("server {");
  e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
  e.push_back(site.ServerNames);
  e.push_back(site.Listen_port_directive);
  e.push_back(in.waf_in_config);
  e.push_back(fmt::format("#\tSSL directives {}bytes", in.base.tls.size()));
  e.push_back(in.base.tls);
  e.push_back(HeadersInclude(site));
  e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
  // Taken without a check, because PhpTexts comes here only after RedirectsOnly has found a value.
  e.push_back(*GlobalConfigs::RedirectUri(site));
  e.emplace_back("}");
}

void AppendPortEightyServer(std::vector<std::string>& e, const NginxSingleMainConf& site,
                            const PhpInputs& in, const std::string& tag) {
  e.emplace_back("#\t-------------------- Return a 301 to https --------------------");
  e.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  e.emplace_back("server {");
  e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
  e.push_back(GlobalConfigs::ListenPortForceHttp(site));
  e.push_back(site.ServerNames);
  e.push_back(in.waf_in_config);
  e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
  e.emplace_back("\tlocation / {");
  e.push_back("\t" + HeadersInclude(site));
  e.emplace_back("#\tGlobalConfigs.RedirectUri()");
  if (site.DenyAccess == 1) e.emplace_back("\tdeny all;");
  // A rule that parses to no line (an unusable URL) must not leave the
  // port-80 server without its redirect.
  const auto rule = GlobalConfigs::RedirectUri(site);
  if (!rule) e.push_back(fmt::format("#\t{} ", futils::CommentSafe(rule.error().text())));
  e.push_back(rule && rule->size() > 4 ? *rule : "\treturn 301 https://$host$request_uri;");
  for (const char* entry : {"\t}", "}", "", ""}) e.emplace_back(entry);
}

// The production server, its server-level access checks (address filter,
// hardening, ...) kept as data: rendered, they run in one block.
ContextText ProductionServer(const NginxSingleMainConf& site, const PhpInputs& in,
                             const std::string& tag) {
  ContextText s;
  s.Add(ProductionOpening(site, tag));
  s.Add(in.server_in_debug);
  s.Add(in.waf_in_config);
  AppendLocalServerLevel(s, site, in.base, in.features, kPhpShape, HeadersInclude(site));
  s.Add("\tindex index.htm index.html index.php;");
  // Files and scripts come from the engine's document root; the site's own WebDirectory is not the
  // root here.
  s.Add(fmt::format("\troot {};", futils::NginxQuote(PhpDocumentRoot(site.Phpengine))));
  s.Add(fmt::format("#\tWebDavEnabled = {} ({})", site.WebDavEnabled,
                    futils::CommentSafe(site.WebDavUser)));
  s.Add(in.webdav);
  s.Add(in.locations);
  // Leaves its location open: the include and try_files lines follow inside it, and the first
  // "\t}" of the next list closes it.
  s.Add(LocalRootLocation("#\t\tnginxsites.ReversePHP(207)", HeadersInclude(site)));
  // Must name the same file that PhpTexts returns as root-directives/<id>.conf, or nginx fails on
  // a missing include.
  s.Add(fmt::format("\t\tinclude {}/root-directives/{}.conf;", site.BasePath, site.ID));
  // The location takes "/a.php" and "/a.php/b" but not "/.php", which has no character before the
  // dot other than the slash. The split is non-greedy and cuts after the first ".php" that a slash
  // follows: "/a.php/b" becomes script "/a.php" and path info "/b". The file test then runs on the
  // script part alone, so a script that does not exist ends in 404 and is never passed to PHP.
  for (const char* entry :
       {"\t\ttry_files $uri $uri/ =404;", "\t}", "", "\tlocation ~ [^/]\\.php(/|$) {",
        "\t\tfastcgi_split_path_info ^(.+?\\.php)(/.*)$;",
        "\t\tif (!-f $document_root$fastcgi_script_name) {", "\t\t\treturn 404;", "\t\t}"}) {
    s.Add(entry);
  }
  s.Add(FastCgiBody(site));
  for (const char* entry : {"\t}", "", "", "}"}) s.Add(entry);
  return s;
}

}  // namespace

SiteTexts PhpTexts(const NginxSingleMainConf& site, const PhpInputs& in) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> e;
  AppendRedirectNote(e, site, tag);
  if (RedirectsOnly(site)) {
    // The site only redirects: no PHP, no web directory.
    AppendRedirectServer(e, site, in, tag);
    // The features' side files are left out, as ReadPhp returned before reading them.
    return WithSideFiles(
        JoinSideFiles({in.base.side_files, in.base.filters.side_files, in.side_files}),
        {JoinEntries(e), {}});
  }
  e.push_back(in.redirect_servers);
  if (site.Redirect80To443 == 1) AppendPortEightyServer(e, site, in, tag);
  for (const std::string& entry : {std::string(), in.debug_server, std::string(), std::string()}) {
    e.push_back(entry);
  }
  // Kept as an object before rendering, because RootAccess below needs the server's checks as data
  // and not as finished text.
  const ContextText server = ProductionServer(site, in, tag);
  e.push_back(server.Render("\t"));
  // location / includes the proxy body, whose own checks would hide the
  // server's: the server's run first in the body's block.
  auto access =
      RootAccess(server, "", RootDirectivesText(site.StubModulesRules, in.base.proxy_body), tag);
  return WithSideFiles(
      JoinSideFiles(
          {in.base.side_files, in.base.filters.side_files, in.side_files, in.features.side_files}),
      {JoinEntries(e),
       {{fmt::format("root-directives/{}.conf", site.ID), std::move(access.body)}}});
}

BuildResult ReversePHP(bool staging, NginxSingleMainConf site) {
  // The record is moved in, so the defaults that ReadPhp sets reach PhpTexts but not the caller.
  // The lambda supplies `staging` and ignores the site files, since ReadPhp reports a failure
  // through its result and not through a journal.
  return BuildSite(
      staging, std::move(site),
      [staging](NginxSingleMainConf& s, const SiteFiles&) { return ReadPhp(staging, s); },
      PhpTexts);
}

}  // namespace nginxsites
