#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"

#include <fmt/format.h>

#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "features/Templates/Templates.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/Vitrification/Vitrification.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace ConfiguratorReverseProxySingle {

namespace {

// Stands for the directory locations while the server-level access checks
// are merged: their text is location bodies, never server level.
constexpr std::string_view kLocationsMark = "\x01 directory locations \x01";

std::string GateLine() {
  return fmt::format("\t\taccess_by_lua_file {};", futils::Root(kAccessGate));
}

}  // namespace

std::string BackendMetricsBlock(std::int64_t method) {
  std::string release;
  if (method == 2) {
    release = "local balancer = require \"balancer\"\n            balancer.release_connection()";
  } else if (method == 7 || method == 8) {
    release =
        "local adaptive  = require \"balancer_adaptive\"\n\t\t\tadaptive.record_response()\n"
        "            adaptive.release_connection()";
  }
  return fmt::format(
      "{}log_by_lua_block {{\n          local backend_metrics = require \"backend_metrics\"\n"
      "            backend_metrics.log_request()\n\t\t  {}\n      }}",
      "\t\t", release);
}

std::string StickyResponseBlock() {
  return fmt::format(
      "{}header_filter_by_lua_block {{\n            local sticky_response = require "
      "\"sticky_response\"\n            sticky_response.handle()\n        }}",
      "\t\t");
}

RootLocation MergeRootLocation(const NginxSingleMainConf& site, std::string_view stub_rules,
                               std::string_view proxy_body) {
  const std::string body = fmt::format("{}\n{}\n", stub_rules, proxy_body);
  if (site.JsBC == 0) return {nginxsites::MergeAccessByLua(body, "\t"), std::string()};
  // The gate goes in front of the body's own checks, at the body's indent.
  const std::string gated = GateLine().substr(1) + "\n" + body;
  std::string merged = nginxsites::MergeAccessByLua(gated, "\t");
  if (merged == gated) return {body, GateLine()};
  return {std::move(merged),
          fmt::format("#\t\t{} access gate runs first in the access block of the include below",
                      futils::GetCalleRuntime())};
}

NginxSingleMainConf Build(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  site.BasePath = futils::Root(nginxsites::kLiveTree);
  if (site.VitrificationEnabled == 1) return Vitrification::Build(staging, std::move(site));

  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  const std::string stub_rules = site.StubModulesRules;
  futils::CreateDir(futils::Root(nginxsites::kFailedConfigDir) + "/reverse.d");
  GlobalConfigs::CachesBuild(staging);

  const std::string root_directives = site.BasePath + "/root-directives";
  const std::string user_agents = sitehooks::UserAgentsDeny(site);
  const std::string blocking_list = sitehooks::URLsBlockingList(site);
  const std::string allowed_ext = sitehooks::URLsAllowedExtensions(site);
  const std::string redirects = sitehooks::URLsRedirects(site);
  const std::string geoip = sitehooks::GeoIP(site);
  GlobalConfigs::PagespeedGlobalConf(staging);
  const std::string proxy_body = ConfiguratorProxyBlock::Build(site);
  ConfiguratorMaps::CookieBackend(site);

  const auto head = ConfiguratorFirstSection::Build(site);
  if (!head.ok()) {
    const std::string text = nginxsites::HeadErrorText(head.error->text(), head.text);
    nginxsites::SaveSiteFile(files, text);
    site.BuildedConf = text;
    nginxsites::TestSiteFile(site, files);
    return site;
  }

  // Entries 3 to 36: the server level of the main server block, where the
  // access checks of the filters and of fingerprinting are merged into one.
  std::vector<std::string> server;
  if (!staging) server.push_back(Templates::Build(site));
  server.emplace_back(
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs -------------------");
  server.push_back(redirects);
  server.push_back(user_agents);
  server.push_back(geoip);
  server.push_back(blocking_list);
  server.push_back(allowed_ext);
  server.push_back(ConfiguratorMaps::StreamAccess(site));
  server.push_back(sitehooks::Reputation(site));
  server.emplace_back("#\t ------------------- FILTERS END -------------------");
  server.push_back(site.DenyAccess == 1 ? std::string("\tdeny all;")
                                        : sitehooks::GenericHarden(site));
  server.emplace_back("#\t ------------------- Web Application Firewall -------------------");
  server.push_back(sitehooks::ModSecurityBySite(staging, site));
  server.push_back(
      fmt::format("#\t {}----------------------------------------------------------------", tag));
  server.push_back(sitehooks::ProxyBuffering(site));
  server.push_back(sitehooks::PageSpeed(site));
  server.push_back(sitehooks::LetsEncryptLocation(site));
  server.push_back(sitehooks::DefaultPaths(site));
  server.emplace_back("#\t ----------------------- ACCESS RULES");
  server.push_back(sitehooks::HeadersSecurity(site));
  server.push_back(sitehooks::GZIP(site));
  server.push_back(sitehooks::LargeFiles(site));
  server.emplace_back("#");
  server.emplace_back("#");
  server.emplace_back("#\t ----------------------- Rewrite Directives");
  server.push_back(sitehooks::RewriteDirectives(site));
  server.emplace_back("#\t ----------------------- END");
  server.push_back(
      fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID));

  const RootLocation root = MergeRootLocation(site, stub_rules, proxy_body);
  futils::CreateDir(root_directives);
  if (auto r = futils::ReplaceFile(fmt::format("{}/{}.conf", root_directives, site.ID), root.body);
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }

  server.push_back(sitehooks::TrapFiles(site));
  const std::string locations = Locations::Build(site);
  server.emplace_back(kLocationsMark);
  server.push_back(fmt::format("#\t\t{} - Browser Caching -", tag));
  server.push_back(sitehooks::EnforceBrowsers(site));
  server.push_back(fmt::format("#\t\t{} FingerPrinting={}", tag, site.FingerPrinting));
  server.push_back(sitehooks::FingerPrinting(site));

  std::string server_text = nginxsites::MergeAccessByLua(nginxsites::JoinEntries(server), "\t");
  server_text.replace(server_text.find(kLocationsMark), kLocationsMark.size(), locations);

  std::vector<std::string> entries{
      fmt::format("# {} top section -------- {} bytes", tag, head.text.size()),
      head.text,
      server_text,
      "\tlocation / {",
      fmt::format("#\t\t{}", tag),
      "\t\tsub_filter_once off;",
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;",
      root.gate_line,
      fmt::format("\t\tinclude {}/{}.conf;", root_directives, site.ID),
      fmt::format("\t\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
  };
  if (site.ActiveHealthCheckEnabled == 1) {
    entries.push_back(BackendMetricsBlock(site.ActiveHealthChekLBMethod));
    if (site.ActiveHealthChekLBMethod == 9 && site.ActiveHealthCheckStickyCookieSet == 1) {
      entries.push_back(StickyResponseBlock());
    }
  }
  entries.emplace_back("\t}");
  entries.emplace_back("");
  entries.emplace_back("");
  entries.emplace_back("#\t ----------------------- Splitted backends:");
  entries.push_back(Backends::AsLocation(site));
  entries.emplace_back("#\t End of Block");
  entries.emplace_back("}");

  const std::string text = nginxsites::JoinEntries(entries);
  nginxsites::SaveSiteFile(files, text);
  site.BuildedConf = text;
  nginxsites::TestSiteFile(site, files, nginxsites::RejectedCopy::kKeep);
  return site;
}

}  // namespace ConfiguratorReverseProxySingle
