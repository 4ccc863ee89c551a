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
#include "features/Templates/Templates.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/sitehelpers.h"
#include "mainconf/nginxsites/staticdav.h"
#include "mainconf/nginxsites/staticweb.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/nginxsites/pieces.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace nginxsites {

namespace {

std::int64_t Engine(std::int64_t engine) { return engine == 0 ? 1 : engine; }

void Append(std::vector<std::string>& to, std::vector<std::string> from) {
  for (auto& entry : from) to.push_back(std::move(entry));
}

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
  futils::Chmod(index, 0644);
  futils::ChownFile(index, "www-data", "www-data");
}

}  // namespace

std::string PhpDocumentRoot(std::int64_t engine) {
  return futils::Root(fmt::format("/home/zelmar/phpreverse/{}/var/www", Engine(engine)));
}

std::string PhpSocket(std::int64_t engine) {
  return futils::Root(fmt::format("/home/zelmar/phpreverse/{}/var/run/php.sock", Engine(engine)));
}

std::string fastcgiCache(NginxSingleMainConf site) {
  if (site.Cgicache != 1 && site.NginxCachesDir != 1) {
    return "\t# fastcgi_cache() \"CacheFeature\" is not enabled";
  }
  ConfiguratorMaps::ByPassCache(site);
  if (site.Proxy_cache_valid == 0) site.Proxy_cache_valid = 4320;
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
      fmt::format("\t\tfastcgi_cache_valid 200 302 {}m;", site.Proxy_cache_valid),
      fmt::format("\t\tfastcgi_cache_bypass $skip_cache $bypass_cache{};", site.ID),
      "\t\tfastcgi_no_cache $skip_cache;",
  });
}

std::string fastcgiParams(NginxSingleMainConf site) {
  site.Phpengine = Engine(site.Phpengine);
  std::vector<std::string> e;
  e.push_back(fastcgiCache(site));
  e.push_back(fmt::format("\t\tfastcgi_pass \t   {};",
                          futils::NginxQuote("unix:" + PhpSocket(site.Phpengine))));
  e.push_back("\t\tfastcgi_index index.php;");
  e.push_back("\t\tfastcgi_buffers 8 16k;");
  e.push_back("\t\tfastcgi_buffer_size 32k;");
  e.push_back("\t\tfastcgi_read_timeout 300;");
  e.push_back("\t\tfastcgi_connect_timeout 300;");
  e.push_back("\t\tfastcgi_send_timeout 300;");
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

NginxSingleMainConf ReversePHP(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const SiteFiles files = BeginSiteWrite(staging, site);

  ConfiguratorFirstSection::Headers(site);
  const std::string security = sitehooks::HeadersSecurity(site);
  const std::string include = fmt::format("include {};", ConfiguratorFirstSection::HeadersFile(site));
  const std::string stub_rules = site.StubModulesRules;
  GlobalConfigs::CachesBuild(staging);
  const std::string root_directives = site.BasePath + "/root-directives";
  const std::string tls = sitehooks::SSLDirectives(site);
  const std::string deny_agents = sitehooks::UserAgentsDeny(site);
  const std::string blocking_list = sitehooks::URLsBlockingList(site);
  const std::string redirect_urls = sitehooks::URLsRedirects(site);
  const std::string geoip = sitehooks::GeoIP(site);
  GlobalConfigs::PagespeedGlobalConf(staging);
  const std::string proxy_block = ConfiguratorProxyBlock::Build(site);
  site.TempBuild = staging;

  const auto redirect = GlobalConfigs::RedirectUri(site);
  std::vector<std::string> e;
  e.emplace_back("");
  if (!redirect) e.push_back(fmt::format("#\t{} ", futils::CommentSafe(redirect.error().text())));
  const std::size_t redirect_len = redirect ? redirect->size() : 0;
  e.push_back(fmt::format("# {} GlobalRedirect={}, Redirect80To443={}", tag, redirect_len,
                          site.Redirect80To443));

  if (redirect_len > 4) {
    // The site only redirects: no PHP, no web directory.
    e.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
    e.emplace_back("server {");
    e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
    e.push_back(site.ServerNames);
    e.push_back(site.Listen_port_directive);
    e.push_back(sitehooks::ModSecurityInConfig(site));
    e.push_back(fmt::format("#\tSSL directives {}bytes", tls.size()));
    e.push_back(tls);
    e.push_back(include);
    e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
    e.push_back(*redirect);
    e.emplace_back("}");
    const std::string text = JoinEntries(e);
    SaveSiteFile(files, text);
    site.BuildedConf = text;
    TestSiteFile(site, files);
    return site;
  }

  e.push_back(ConfiguratorFirstSection::ServersBlockRedirects(site));
  if (site.Redirect80To443 == 1) {
    e.emplace_back("#\t-------------------- Return a 301 to https --------------------");
    e.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
    e.emplace_back("server {");
    e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
    e.push_back(GlobalConfigs::ListenPortForceHttp(site));
    e.push_back(site.ServerNames);
    e.push_back(sitehooks::ModSecurityInConfig(site));
    e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
    e.emplace_back("\tlocation / {");
    e.push_back("\t" + include);
    e.emplace_back("#\tGlobalConfigs.RedirectUri()");
    if (site.DenyAccess == 1) e.emplace_back("\tdeny all;");
    // A rule that parses to no line (an unusable URL) must not leave the
    // port-80 server without its redirect.
    auto again = GlobalConfigs::RedirectUri(site);
    if (!again) e.push_back(fmt::format("#\t{} ", futils::CommentSafe(again.error().text())));
    if (again && again->size() > 4) {
      e.push_back(*again);
    } else {
      e.emplace_back("\treturn 301 https://$host$request_uri;");
    }
    e.emplace_back("\t}");
    e.emplace_back("}");
    e.emplace_back("");
    e.emplace_back("");
  }
  e.emplace_back("");
  e.push_back(sitehooks::DebugServer(site));
  e.emplace_back("");
  e.emplace_back("");

  if (site.WebDirectory.size() < 3) site.WebDirectory = DefaultWebDirectory(site.ID);
  if (auto allowed = CheckWebDirectory(site.WebDirectory); !allowed) {
    rplog::Error("{} site {}: {}: {}", tag, site.ID, allowed.error().text(),
                 futils::CommentSafe(site.WebDirectory));
    site.ConfOK = false;
    site.ConfError = allowed.error().text();
    return site;
  }
  const std::string web_directory = futils::Root(site.WebDirectory);
  futils::CreateDir(web_directory);
  futils::ChownFolder(web_directory, "www-data", "www-data");

  // The production server; its server-level access checks (address
  // filter, hardening, ...) are merged into one block below.
  std::vector<std::string> s;
  s.emplace_back("#\t ---------------------------- PRODUCTION SERVER ---------------------------------");
  s.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  s.emplace_back("server {");
  s.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
  s.push_back(site.Listen_port_directive);
  s.push_back(site.ServerNames);
  s.push_back(ServerInDebug(site));
  s.push_back(sitehooks::ModSecurityInConfig(site));
  if (!staging) s.push_back(Templates::Build(site));
  s.push_back("\t" + include);
  s.emplace_back(
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------");
  s.push_back(redirect_urls);
  s.push_back(deny_agents);
  s.push_back(geoip);
  s.push_back(blocking_list);
  s.push_back(ConfiguratorMaps::StreamAccess(site));
  s.emplace_back("#\t ------------------- FILTERS END -------------------");
  if (site.Limit_conn > 0) {
    s.push_back(fmt::format("\tlimit_conn\taddr {};", site.Limit_conn));
    s.emplace_back("\tlimit_conn_log_level error;");
  }
  if (site.DenyAccess == 1) {
    s.emplace_back("\tdeny all;");
  } else {
    s.push_back(sitehooks::GenericHarden(site));
  }
  s.emplace_back("#\t ------------------- Web Application Firewall -------------------");
  s.push_back(sitehooks::ModSecurityBySite(staging, site));
  s.emplace_back("#\t ----------------------------------------------------------------");
  s.push_back(sitehooks::ProxyBuffering(site));
  s.push_back(sitehooks::PageSpeed(site));
  s.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
  s.push_back(sitehooks::DefaultPaths(site));
  s.emplace_back("#\t ----------------------- ACCESS RULES");
  s.push_back(security);
  s.push_back(sitehooks::GZIP(site));
  s.push_back(sitehooks::LargeFiles(site));
  s.emplace_back("#");
  s.emplace_back("#");
  s.emplace_back("#\t ----------------------- Rewrite Directives");
  s.push_back(sitehooks::RewriteDirectives(site));
  s.emplace_back("#\t ----------------------- SSL Directives");
  s.push_back(tls);
  s.emplace_back("#\t ----------------------- END");
  s.emplace_back("\tindex index.htm index.html index.php;");

  site.Phpengine = Engine(site.Phpengine);
  const std::string document_root = PhpDocumentRoot(site.Phpengine);
  EnsureIndexPhp(document_root);
  s.push_back(fmt::format("\troot {};", futils::NginxQuote(document_root)));

  futils::CreateDir(root_directives);
  const std::string root_file = fmt::format("{}/{}.conf", root_directives, site.ID);
  if (auto r = futils::ReplaceFile(root_file, fmt::format("{}\n{}\n", stub_rules, proxy_block));
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }

  if (site.WebDavUser.size() < 3 || site.WebDavPassword.size() < 3) site.WebDavEnabled = 0;
  s.push_back(fmt::format("#\tWebDavEnabled = {} ({})", site.WebDavEnabled,
                          futils::CommentSafe(site.WebDavUser)));
  if (site.WebDavEnabled == 1) Append(s, WebDavLocation(site, web_directory));
  s.push_back(Locations::Build(site));
  s.emplace_back("\tlocation / {");
  s.emplace_back("#\t\tnginxsites.ReversePHP(207)");
  s.emplace_back("\t\tsub_filter_once off;");
  s.emplace_back(
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;");
  s.push_back("\t\t" + include);
  s.push_back(securityOfPaths());
  s.push_back(fmt::format("\t\tinclude {}/{}.conf;", root_directives, site.ID));
  s.emplace_back("\t\ttry_files $uri $uri/ =404;");
  s.emplace_back("\t}");
  s.emplace_back("");
  s.emplace_back("\tlocation ~ [^/]\\.php(/|$) {");
  s.emplace_back("\t\tfastcgi_split_path_info ^(.+?\\.php)(/.*)$;");
  s.emplace_back("\t\tif (!-f $document_root$fastcgi_script_name) {");
  s.emplace_back("\t\t\treturn 404;");
  s.emplace_back("\t\t}");
  s.push_back(fastcgiParams(site));
  s.emplace_back("\t}");
  s.emplace_back("");
  s.emplace_back("");
  s.emplace_back("}");
  e.push_back(MergeAccessByLua(JoinEntries(s), "\t"));

  const std::string text = JoinEntries(e);
  SaveSiteFile(files, text);
  site.BuildedConf = text;
  TestSiteFile(site, files);
  return site;
}

}  // namespace nginxsites
