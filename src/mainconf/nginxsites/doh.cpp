#include "mainconf/nginxsites/doh.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "features/Templates/Templates.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/GlobalConfigs/sitehelpers.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"
#include "storage/SqliteConns/SqliteConns.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

namespace {

std::string UpstreamDir(bool staging) { return GlobalConfigs::BaseDir(staging) + "/upstream.d"; }

void Put(const std::string& path, std::string_view text) {
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

}  // namespace

futils::Result<std::int64_t> DohLoopPort(std::int64_t id) {
  std::int64_t port = id;
  if (id < 10) {
    port = id + 10000;
  } else if (id < 100) {
    port = id + 20000;
  } else if (id < 1000) {
    port = id + 30000;
  }
  // Large ids keep the id itself; beyond 65535 neither the http loop
  // upstream nor the stream server could name it.
  if (id < 0 || port > 65535) return futils::Fail("DoH loop port out of range");
  return port;
}

bool IsDOHSites() {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return false;
  }
  auto st = (*db)->Prepare(
      "SELECT count(*) as tcount FROM nginx_services WHERE enabled=1 AND type=15");
  if (!st) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), st.error().text());
    return false;
  }
  auto row = st->Step();
  if (!row) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), row.error().text());
    return false;
  }
  return *row && st->Int64(0) > 0;
}

void DNSJsPlugin(bool staging) {
  const std::string dir = UpstreamDir(staging);
  const std::string file = dir + "/00-js.conf";
  if (sockets::GET_INFO_INT("NgxStreamJS") == 0 || !IsDOHSites()) {
    futils::DeleteFile(file);
    return;
  }
  futils::CreateDir(dir);
  const std::string text =
      JoinEntries({fmt::format("js_import {};", futils::NginxQuote(futils::Root(kDnsJsModule))),
                   "js_set $dns_qname dns.get_qname;", "js_set $dns_response dns.get_response;"});
  rplog::Debug("{} {} [OK]", futils::GetCalleRuntime(), file);
  Put(file, text);
}

void RegisterDohHooks() { GlobalConfigs::DNSJsPlugin.Set(&DNSJsPlugin); }

void dohBackends(bool staging, NginxSingleMainConf site) {
  const std::string dir = UpstreamDir(staging);
  futils::CreateDir(dir);
  const std::string tag = futils::GetCalleRuntime();
  const auto upstream = Backends::Build(site);
  const std::string file = fmt::format("{}/0-{}.conf", dir, site.ID);
  const std::string text = JoinEntries({
      upstream.text,
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      fmt::format("\tlisten 127.0.0.223:{};", site.DNSDOHPort),
      "\tjs_filter dns.filter_doh_request;",
      GlobalConfigs::Bind(site),
      fmt::format("\tproxy_pass backends{};", site.ID),
      "\t}",
  });
  rplog::Debug("{} {} [OK]", tag, file);
  Put(file, text);
}

NginxSingleMainConf ReverseDOH(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const SiteFiles files = BeginSiteWrite(staging, site);
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  const std::string security = sitehooks::HeadersSecurity(site);
  const std::string stub_rules = site.StubModulesRules;
  GlobalConfigs::CachesBuild(staging);
  const std::string root_directives = site.BasePath + "/root-directives";

  if (sockets::GET_INFO_INT("NgxStreamJS") == 0) {
    DNSJsPlugin(staging);
    futils::DeleteFile(files.site_file);
    site.ConfOK = false;
    site.ConfError = "Stream JS module not compiled";
    return site;
  }
  auto port = DohLoopPort(site.ID);
  if (!port) {
    rplog::Error("{} site {}: {}", tag, site.ID, port.error().text());
    futils::DeleteFile(files.site_file);
    site.ConfOK = false;
    site.ConfError = port.error().text();
    return site;
  }
  site.DNSDOHPort = *port;

  const std::string user_agents = sitehooks::UserAgentsDeny(site);
  const std::string blocking = sitehooks::URLsBlockingList(site);
  const std::string extensions = sitehooks::URLsAllowedExtensions(site);
  const std::string redirects = sitehooks::URLsRedirects(site);
  const std::string geoip = sitehooks::GeoIP(site);
  GlobalConfigs::PagespeedGlobalConf(staging);
  dohBackends(staging, site);
  const std::string proxy_body = ConfiguratorProxyBlock::Build(site);
  ConfiguratorMaps::CookieBackend(site);

  const auto head = ConfiguratorFirstSection::Build(site);
  if (!head.ok()) {
    const std::string text = HeadErrorText(head.error->text(), head.text);
    SaveSiteFile(files, text);
    site.BuildedConf = text;
    TestSiteFile(site, files);
    return site;
  }

  std::vector<std::string> l;
  l.push_back(head.text);
  if (!staging) l.push_back(Templates::Build(site));
  l.push_back(
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------");
  l.push_back(redirects);
  l.push_back(user_agents);
  l.push_back(geoip);
  l.push_back(blocking);
  l.push_back(extensions);
  l.push_back(ConfiguratorMaps::StreamAccess(site));
  l.push_back("#\t ------------------- FILTERS END -------------------");
  DNSJsPlugin(staging);
  l.push_back(site.DenyAccess == 1 ? "\tdeny all;" : sitehooks::GenericHarden(site));
  l.push_back("#\t ------------------- Web Application Firewall -------------------");
  l.push_back(sitehooks::ModSecurityBySite(staging, site));
  l.push_back("#\t ----------------------------------------------------------------");
  l.push_back(sitehooks::ProxyBuffering(site));
  l.push_back(sitehooks::PageSpeed(site));
  l.push_back(sitehooks::LetsEncryptLocation(site));
  l.push_back(sitehooks::DefaultPaths(site));
  l.push_back("#\t ----------------------- ACCESS RULES");
  l.push_back(security);
  l.push_back(sitehooks::GZIP(site));
  l.push_back(sitehooks::LargeFiles(site));
  l.push_back("#");
  l.push_back("#");
  l.push_back(
      fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID));
  futils::CreateDir(root_directives);
  Put(fmt::format("{}/{}.conf", root_directives, site.ID),
      fmt::format("{}\n{}\n", stub_rules, proxy_body));
  l.push_back(Locations::Build(site));
  l.push_back("\tlocation / {");
  l.push_back("\t\treturn 404;");
  l.push_back("\t}");
  l.push_back("");
  l.push_back("");
  l.push_back("\tlocation /dns-query {");
  l.push_back("\t\tproxy_set_header Connection \"\";");
  l.push_back(fmt::format("\t\tinclude {}/{}.conf;", root_directives, site.ID));
  l.push_back(fmt::format("\t\tproxy_pass http://dohloop{};", site.ID));
  l.push_back("\t}");
  l.push_back("#\t End of Block");
  l.push_back("}");

  const std::string text = JoinEntries(l);
  SaveSiteFile(files, text);
  site.BuildedConf = text;
  TestSiteFile(site, files);
  return site;
}

}  // namespace nginxsites
