/*
 * Builds the nginx configuration of one reverse-proxied site and passes it on to be written. Build
 * sets the base path, then either gives the site to Vitrification or runs Read, Texts and
 * WriteSiteTexts in that order. Read gathers the section texts into an Inputs, and Texts arranges
 * them into a main text plus a separate root directives file that the main text includes. A head
 * section that fails cuts both steps short, and an error text takes the place of the
 * configuration.
 */
#include "mainconf/ConfiguratorReverseProxySingle/ConfiguratorReverseProxySingle.h"

#include <fmt/format.h>

#include <vector>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/Vitrification/Vitrification.h"
#include "mainconf/nginxsites/skeleton.h"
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

// Read and ServerLevel both use this one shape, so the sections that are read agree with the
// sections that are laid out.
constexpr nginxsites::SkeletonShape kShape{.extensions = true, .reputation = true};

}  // namespace

// Only methods 2, 7 and 8 add Lua that releases the connection. Any other value, such as 9, leaves
// the release text empty and the block just logs the request.
std::string BackendMetricsBlock(std::int64_t method) {
  std::string release;
  if (method == 2) {
    release = "local balancer = require \"balancer\"\n            balancer.release_connection()";
  } else if (method == 7 || method == 8) {
    release =
        "local adaptive  = require \"balancer_adaptive\"\n\t\t\tadaptive.record_response()\n"
        "            adaptive.release_connection()";
  }
  // Doubled braces are fmt escapes and come out single; a lone brace added to this Lua text would
  // be taken as a placeholder.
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

RootLocation MergeRootLocation(const NginxSingleMainConf& site,
                               const nginxsites::ContextText& server_level,
                               std::string_view stub_rules,
                               const nginxsites::ContextText& proxy_body) {
  // When JsBC is 0 the gate path is empty; any other value passes the kAccessGate path under the
  // root.
  const std::string gate = site.JsBC == 0 ? std::string() : futils::Root(kAccessGate);
  auto access = nginxsites::RootAccess(server_level, gate,
                                       nginxsites::RootDirectivesText(stub_rules, proxy_body),
                                       futils::GetCalleRuntime());
  return {std::move(access.body), std::move(access.gate_line)};
}

Inputs Read(bool staging, const NginxSingleMainConf& site) {
  Inputs in;
  futils::CreateDir(futils::Root(nginxsites::kFailedConfigDir) + "/reverse.d");
  GlobalConfigs::CachesBuild(staging);
  in.filters = nginxsites::ReadFilters(site, kShape);
  GlobalConfigs::PagespeedGlobalConf(staging);
  in.proxy_body = ConfiguratorProxyBlock::Build(site);
  in.side_files.push_back(ConfiguratorMaps::CookieBackend(site));
  in.head = ConfiguratorFirstSection::Build(site);
  // From here on a failed head leaves the remaining fields at their defaults. Texts tests the same
  // condition before it uses them.
  if (!in.head.ok()) return in;
  in.features = nginxsites::ReadServerFeatures(staging, site, kShape);
  in.security = sitehooks::HeadersSecurity(site);
  // Taken after in.features is assigned, because a later assignment would replace whatever the
  // sections below put in this list.
  auto& side_files = in.features.side_files;
  in.trap_files = sitehooks::SectionText(sitehooks::Section::kTrapFiles, site, side_files);
  in.locations = Locations::Build(site);
  in.enforce_browsers =
      sitehooks::SectionText(sitehooks::Section::kEnforceBrowsers, site, side_files);
  in.fingerprinting = nginxsites::TakeContext(
      sitehooks::ReadSection(sitehooks::Section::kFingerPrinting, site), side_files);
  in.split_backends = Backends::AsLocation(site);
  return in;
}

namespace {

// The server level of the main server block, where the access checks of
// the filters and of fingerprinting are merged into one.
nginxsites::ContextText ServerLevel(const NginxSingleMainConf& site, const Inputs& in,
                                    const std::string& tag) {
  auto sections = nginxsites::SectionsOf(site, in.filters, in.features, kShape, in.security);
  sections.waf_end =
      fmt::format("#\t {}----------------------------------------------------------------", tag);
  nginxsites::ContextText server;
  nginxsites::AppendServerSkeleton(server, sections);
  // Texts includes the same RemoveHeaders file again inside location /, so its directives must be
  // valid at both levels.
  server.Add(
      fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID));
  server.Add(in.trap_files);
  server.Add(in.locations);
  server.Add(fmt::format("#\t\t{} - Browser Caching -", tag));
  server.Add(in.enforce_browsers);
  server.Add(fmt::format("#\t\t{} FingerPrinting={}", tag, site.FingerPrinting));
  server.Add(in.fingerprinting);
  return server;
}

}  // namespace

nginxsites::SiteTexts Texts(const NginxSingleMainConf& site, const Inputs& in) {
  const std::string tag = futils::GetCalleRuntime();
  auto read_files =
      nginxsites::JoinSideFiles({in.filters.side_files, in.side_files, in.head.side_files});
  // The filter, cookie map and head side files are still returned with the error text, so what was
  // read up to the failure is not lost.
  if (!in.head.ok()) {
    return {nginxsites::HeadErrorText(in.head.error->text(), in.head.text), std::move(read_files)};
  }

  const std::string root_directives = site.BasePath + "/root-directives";
  const nginxsites::ContextText server_level = ServerLevel(site, in, tag);
  const RootLocation root =
      MergeRootLocation(site, server_level, site.StubModulesRules, in.proxy_body);
  std::vector<std::string> entries{
      fmt::format("# {} top section -------- {} bytes", tag, in.head.text.size()),
      in.head.text,
      server_level.Render("\t"),
      "\tlocation / {",
      fmt::format("#\t\t{}", tag),
      "\t\tsub_filter_once off;",
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;",
      root.gate_line,
      fmt::format("\t\tinclude {}/{}.conf;", root_directives, site.ID),
      fmt::format("\t\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
  };
  // These blocks must come before the closing brace pushed below to land inside location /. Method
  // 7 gives one block with the adaptive release; method 9 with the sticky cookie set gives a
  // metrics block that only logs, followed by the header filter.
  if (site.ActiveHealthCheckEnabled == 1) {
    entries.push_back(BackendMetricsBlock(site.ActiveHealthChekLBMethod));
    if (site.ActiveHealthChekLBMethod == 9 && site.ActiveHealthCheckStickyCookieSet == 1) {
      entries.push_back(StickyResponseBlock());
    }
  }
  for (const char* entry : {"\t}", "", "", "#\t ----------------------- Splitted backends:"}) {
    entries.emplace_back(entry);
  }
  entries.push_back(in.split_backends);
  entries.emplace_back("#\t End of Block");
  // Closes a block opened by the head or server level text, since the literals here open only
  // location /.
  entries.emplace_back("}");
  read_files.insert(read_files.end(), in.features.side_files.begin(), in.features.side_files.end());
  // The body's relative name must match the include line above: an ID of 12 gives
  // root-directives/12.conf, which the main text includes under BasePath.
  return nginxsites::WithSideFiles(
      std::move(read_files), {nginxsites::JoinEntries(entries),
                              {{fmt::format("root-directives/{}.conf", site.ID), root.body}}});
}

// Takes the site by value because BasePath and Proxy_pass are filled in on this copy. BasePath is
// set before the Vitrification branch, so both routes get it.
nginxsites::BuildResult Build(bool staging, NginxSingleMainConf site) {
  site.BasePath = futils::Root(nginxsites::kLiveTree);
  if (site.VitrificationEnabled == 1) return Vitrification::Build(staging, std::move(site));

  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  // Has to precede Read, whose builders receive the site with Proxy_pass already resolved.
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  const Inputs in = Read(staging, site);
  // A head that failed is no configuration worth keeping for the administrator.
  const auto rejected =
      in.head.ok() ? nginxsites::RejectedCopy::kKeep : nginxsites::RejectedCopy::kNone;
  return nginxsites::WriteSiteTexts(site, files, Texts(site, in), rejected);
}

}  // namespace ConfiguratorReverseProxySingle
