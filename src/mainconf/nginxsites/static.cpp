#include "mainconf/nginxsites/static.h"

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
#include "mainconf/nginxsites/staticdav.h"
#include "mainconf/nginxsites/staticweb.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace nginxsites {

namespace {

// Ends a build that writes no server file: the outcome only (the caller logs).
NginxStructs::NginxSingleMainConf Refused(NginxStructs::NginxSingleMainConf site,
                                          const std::string& error) {
  site.ConfOK = false;
  site.ConfError = error;
  return site;
}

}  // namespace

NginxStructs::NginxSingleMainConf ReverseLocalHTML(bool staging,
                                                   NginxStructs::NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const SiteFiles files = BeginSiteWrite(staging, site);

  ConfiguratorFirstSection::Headers(site);
  const std::string security = sitehooks::HeadersSecurity(site);
  const std::string header_include =
      fmt::format("include {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID);
  const std::string stub_rules = site.StubModulesRules;
  GlobalConfigs::CachesBuild(staging);
  const std::string tls = sitehooks::SSLDirectives(site);
  const std::string deny = sitehooks::UserAgentsDeny(site);
  const std::string blocking = sitehooks::URLsBlockingList(site);
  const std::string extensions = sitehooks::URLsAllowedExtensions(site);
  const std::string redirects = sitehooks::URLsRedirects(site);
  const std::string geoip = sitehooks::GeoIP(site);
  GlobalConfigs::PagespeedGlobalConf(staging);
  const std::string proxy_body = ConfiguratorProxyBlock::Build(site);

  std::vector<std::string> e;
  e.emplace_back("");
  e.push_back(ConfiguratorFirstSection::ServersBlockRedirects(site));
  if (site.Redirect80To443 == 1) {
    e.emplace_back("#\t-------------------- Return a 301 to https --------------------");
    e.emplace_back("server {");
    e.push_back(fmt::format("#\t{}", tag));
    e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
    e.push_back(sitehooks::ListenPortForceHttp(site));
    e.push_back(site.ServerNames);
    e.push_back(sitehooks::ModSecurityInConfig(site));
    e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
    e.push_back("\t" + header_include);
    e.emplace_back("\tlocation / {");
    if (site.DenyAccess == 1) e.emplace_back("\t\tdeny all;");
    const auto rule = sitehooks::RedirectUri(site);
    if (!rule) e.push_back(fmt::format("#\t{}", futils::CommentSafe(rule.error().text())));
    e.push_back(rule && rule->size() > 4 ? *rule : "\t\treturn 301 https://$host$request_uri;");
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
    return Refused(std::move(site), allowed.error().text());
  }
  const std::string web_directory = futils::Root(site.WebDirectory);
  PrepareWebDirectory(site);
  if (HasWebContent(site)) {
    if (auto unpacked = UnpackWebContent(site, web_directory); !unpacked) {
      const std::string error = fmt::format("Unable to uncompress data to {} {}", web_directory,
                                            unpacked.error().text());
      rplog::Error("{}", error);
      return Refused(std::move(site), error);
    }
    if (auto owned = futils::ChownRecursive(web_directory, "www-data", "www-data"); !owned) {
      rplog::Warn("{} {}", tag, owned.error().text());
    }
  }

  e.emplace_back(
      "#\t ---------------------------- PRODUCTION SERVER ---------------------------------");
  e.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  e.emplace_back("server {");
  e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
  e.push_back(site.Listen_port_directive);
  e.push_back(site.ServerNames);
  e.push_back(sitehooks::ModSecurityInConfig(site));
  if (!staging) e.push_back(Templates::Build(site));
  e.push_back("\t" + header_include);
  e.emplace_back(
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------");
  e.push_back(redirects);
  e.push_back(deny);
  e.push_back(geoip);
  e.push_back(blocking);
  e.push_back(extensions);
  e.push_back(ConfiguratorMaps::StreamAccess(site));
  e.emplace_back("#\t ------------------- FILTERS END -------------------");
  if (site.Limit_conn > 0) {
    e.push_back(fmt::format("\tlimit_conn\taddr {};", site.Limit_conn));
    e.emplace_back("\tlimit_conn_log_level error;");
  }
  if (site.DenyAccess == 1) {
    e.emplace_back("\tdeny all;");
  } else {
    e.push_back(sitehooks::GenericHarden(site));
  }
  e.emplace_back("#\t ------------------- Web Application Firewall -------------------");
  e.push_back(sitehooks::ModSecurityBySite(staging, site));
  e.emplace_back("#\t ----------------------------------------------------------------");
  e.push_back(sitehooks::ProxyBuffering(site));
  e.push_back(sitehooks::PageSpeed(site));
  e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
  e.push_back(sitehooks::DefaultPaths(site));
  e.emplace_back("#\t ----------------------- ACCESS RULES");
  e.push_back(security);
  e.push_back(sitehooks::GZIP(site));
  e.push_back(sitehooks::LargeFiles(site));
  e.emplace_back("#");
  e.emplace_back("#");
  e.emplace_back("#\t ----------------------- Rewrite Directives");
  e.push_back(sitehooks::RewriteDirectives(site));
  e.emplace_back("#\t ----------------------- SSL Directives");
  e.push_back(tls);
  e.emplace_back("#\t ----------------------- END");
  e.emplace_back("\tindex index.htm index.html;");
  e.push_back(fmt::format("\troot {};", futils::NginxQuote(web_directory)));
  e.emplace_back("\tlocation ~ [^/].php(/|$) {");
  e.emplace_back("\t\t\treturn 404;");
  e.emplace_back("\t}");

  const std::string directives = fmt::format("{}/root-directives", site.BasePath);
  futils::CreateDir(directives);
  if (auto r = futils::ReplaceFile(fmt::format("{}/{}.conf", directives, site.ID),
                                   fmt::format("{}\n{}\n", stub_rules, proxy_body));
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }

  if (site.WebDavUser.size() < 3 || site.WebDavPassword.size() < 3) site.WebDavEnabled = 0;
  e.push_back(fmt::format("#\tWebDavEnabled = {} ({})", site.WebDavEnabled,
                          futils::CommentSafe(site.WebDavUser)));
  if (site.WebDavEnabled == 1) {
    for (auto& line : WebDavLocation(site, web_directory)) e.push_back(std::move(line));
  }
  e.push_back(fmt::format("#\t\t{} FingerPrinting={}", tag, site.FingerPrinting));
  e.push_back(sitehooks::FingerPrinting(site));
  e.push_back(Locations::Build(site));
  e.emplace_back("\tlocation / {");
  e.emplace_back("#\t\tnginxsites.ReverseLocalHTML(3384)");
  e.emplace_back("\t\tsub_filter_once off;");
  e.emplace_back(
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;");
  e.push_back("\t\t" + header_include);
  e.push_back(securityOfPaths());
  e.push_back(site.JsBC != 0 ? fmt::format("\t\taccess_by_lua_file {};",
                                           futils::Root("/etc/nginx/lua/access_gate.lua"))
                             : std::string());
  e.push_back(fmt::format("\t\tinclude {}/{}.conf;", directives, site.ID));
  e.emplace_back("\t\ttry_files $uri $uri/ =404;");
  e.emplace_back("\t}");
  e.emplace_back("");
  e.emplace_back("}");

  const std::string text = JoinEntries(e);
  SaveSiteFile(files, text);
  site.BuildedConf = text;
  TestSiteFile(site, files);
  return site;
}

}  // namespace nginxsites
