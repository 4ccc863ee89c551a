/*
 * Gathers what the features, the filters and the WAF produce for one HTTP site and lays it out as
 * entries of an nginx server block. The Read functions make the calls and collect the site's side
 * files in call order; SectionsOf sorts the results into sections and AppendServerSkeleton emits
 * them. Reading and layout need the same SkeletonShape, because a part skipped while reading is
 * just an empty value later. Fronts take a shorter path, from ReadFrontFeatures to
 * AppendFrontSkeleton.
 */
#include "mainconf/nginxsites/skeleton.h"

#include <fmt/format.h>

#include <iterator>

#include "control/nginxtools/nginxtools.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "features/Templates/Templates.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/nginxsites/staticdav.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"
#include "tls/aLetsEncrypt/aLetsEncrypt.h"

namespace nginxsites {

// The calls run in another order than the FILTERS section: user agents are read first, while
// SectionsOf puts redirects first. Only the side files follow the call order.
Filters ReadFilters(const NginxSingleMainConf& site, const SkeletonShape& shape) {
  using sitehooks::Section;
  Filters f;
  auto read = [&](Section section) { return sitehooks::SectionText(section, site, f.side_files); };
  f.user_agents = read(Section::kUserAgentsDeny);
  f.blocking = read(Section::kURLsBlockingList);
  if (shape.extensions) f.extensions = read(Section::kURLsAllowedExtensions);
  f.redirects = read(Section::kURLsRedirects);
  f.geoip = read(Section::kGeoIP);
  return f;
}

// Each result is split: the text, with its access checks, stays in its field, and the files it
// needs join f.side_files. Calls that the shape or the site rules out leave their field at its
// default.
ServerFeatures ReadServerFeatures(bool staging, const NginxSingleMainConf& site,
                                  const SkeletonShape& shape) {
  using sitehooks::Section;
  ServerFeatures f;
  auto read = [&](Section section) {
    return TakeContext(sitehooks::ReadSection(section, site), f.side_files);
  };
  // Unset on a staging build, so SectionsOf adds no opening entry; an empty string would still add
  // one.
  if (!staging) f.templates = Take(Templates::Build(site), f.side_files);
  f.stream_access = TakeContext(ConfiguratorMaps::StreamAccess(site), f.side_files);
  if (shape.reputation) f.reputation = read(Section::kReputation);
  if (site.DenyAccess != 1) f.harden = read(Section::kGenericHarden);
  f.waf = TakeContext(sitehooks::ModSecurityBySite(staging, site), f.side_files);
  f.buffering = read(Section::kProxyBuffering);
  f.pagespeed = read(Section::kPageSpeed);
  f.acme = shape.acme_hook ? sitehooks::LetsEncryptLocation(site)
                           : ConfiguratorFirstSection::LetsEncryptPath(site);
  f.default_paths = read(Section::kDefaultPaths);
  f.gzip = read(Section::kGZIP);
  f.large_files = read(Section::kLargeFiles);
  if (shape.rewrites) f.rewrites = read(Section::kRewriteDirectives);
  return f;
}

// Calls no feature. With the default shape there are six filters: redirects, user agents, geoip,
// blocking, extensions and stream access; reputation, when on, comes last. tls stays unset for the
// caller.
ServerSections SectionsOf(const NginxSingleMainConf& site, const Filters& filters,
                          const ServerFeatures& features, const SkeletonShape& shape,
                          const std::string& security) {
  ServerSections s;
  if (features.templates) s.opening.push_back(*features.templates);
  s.filters = {filters.redirects, filters.user_agents, filters.geoip, filters.blocking};
  if (shape.extensions) s.filters.push_back(filters.extensions);
  s.filters.push_back(features.stream_access);
  if (shape.reputation) s.filters.push_back(features.reputation);
  // A limit of 0 or less writes neither line. A limit of 20 gives "limit_conn addr 20;", which
  // nginx accepts only if a limit_conn_zone named addr is declared at the http level.
  if (shape.limit_conn && site.Limit_conn > 0) {
    s.limits.push_back(fmt::format("\tlimit_conn\taddr {};", site.Limit_conn));
    s.limits.emplace_back("\tlimit_conn_log_level error;");
  }
  s.harden = site.DenyAccess == 1 ? ContextText("\tdeny all;") : features.harden;
  s.waf = features.waf;
  s.waf_end = "#\t ----------------------------------------------------------------";
  s.features = {features.buffering, features.pagespeed, features.acme, features.default_paths};
  s.access_rules = {security, features.gzip, features.large_files};
  // Setting the optional is what brings the heading and the END mark, even when the rewrite text
  // is empty.
  if (shape.rewrites) s.rewrites = features.rewrites;
  return s;
}

// Nothing is rendered here: the caller renders `to` once the whole server is added, so that the
// sections' access checks are handled together.
void AppendServerSkeleton(ContextText& to, const ServerSections& s) {
  auto append = [&to](const auto& entries) {
    for (const auto& entry : entries) to.Add(entry);
  };
  append(s.opening);
  to.Add(
      "#\t ------------------- FILTERS - UserAgents, Countries, by IP, by URLs "
      "-------------------");
  append(s.filters);
  to.Add("#\t ------------------- FILTERS END -------------------");
  append(s.limits);
  to.Add(s.harden);
  to.Add("#\t ------------------- Web Application Firewall -------------------");
  to.Add(s.waf);
  to.Add(s.waf_end);
  append(s.features);
  to.Add("#\t ----------------------- ACCESS RULES");
  append(s.access_rules);
  to.Add("#");
  to.Add("#");
  if (s.rewrites) {
    to.Add("#\t ----------------------- Rewrite Directives");
    to.Add(*s.rewrites);
  }
  if (s.tls) {
    to.Add("#\t ----------------------- SSL Directives");
    to.Add(*s.tls);
  }
  // The END mark hangs on the rewrites alone: a server with TLS but no rewrites gets none.
  if (s.rewrites) to.Add("#\t ----------------------- END");
}

// Leaves the server block open; the user of these entries has to add the closing brace.
std::vector<std::string> ServerOpening(const NginxSingleMainConf& site, const std::string& tag) {
  return {fmt::format("#\t Server block --------------- [{}]", tag), "server {",
          ConfiguratorFirstSection::UpstreamNameTag(site), site.Listen_port_directive,
          site.ServerNames};
}

// base.filters keeps its side files in a list of its own, apart from base.side_files, so the
// caller has to hand both to the writer.
LocalSiteBase ReadLocalSiteBase(bool staging, const NginxSingleMainConf& site,
                                const SkeletonShape& shape) {
  LocalSiteBase base;
  base.side_files.push_back(ConfiguratorFirstSection::Headers(site));
  base.security = sitehooks::HeadersSecurity(site);
  GlobalConfigs::CachesBuild(staging);
  base.tls = sitehooks::SSLDirectives(site);
  base.filters = ReadFilters(site, shape);
  GlobalConfigs::PagespeedGlobalConf(staging);
  base.proxy_body = ConfiguratorProxyBlock::Build(site);
  return base;
}

void AppendLocalServerLevel(ContextText& to, const NginxSingleMainConf& site,
                            const LocalSiteBase& base, const ServerFeatures& features,
                            const SkeletonShape& shape, const std::string& header_include) {
  // SectionsOf has already placed the templates, so the include lands after them.
  auto sections = SectionsOf(site, base.filters, features, shape, base.security);
  sections.opening.push_back("\t" + header_include);
  sections.tls = base.tls;
  AppendServerSkeleton(to, sections);
}

// Leaves the location open for the caller's own directives and closing brace. nginx filters
// text/html in any case; the listed types come on top of it.
std::vector<std::string> LocalRootLocation(const std::string& mark,
                                           const std::string& header_include) {
  return {"\tlocation / {",
          mark,
          "\t\tsub_filter_once off;",
          "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
          "application/json;",
          "\t\t" + header_include,
          securityOfPaths()};
}

std::vector<std::string> ProductionOpening(const NginxSingleMainConf& site,
                                           const std::string& tag) {
  std::vector<std::string> l{
      "#\t ---------------------------- PRODUCTION SERVER ---------------------------------"};
  for (auto& entry : ServerOpening(site, tag)) l.push_back(std::move(entry));
  return l;
}

std::vector<std::string> AssetsLocation(const NginxSingleMainConf& site) {
  return {"\tlocation ~* \\.(css|js|jpg|jpeg|png|gif|ico|svg)$ {",
          nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity) ? "\t\tmodsecurity off;" : "",
          "\t\taccess_log off;",
          "\t\tlog_not_found off;",
          "\t\texpires max;",
          "\t}",
          ""};
}

// waf_in_config goes into the front's text, while only the side files of ModSecurityBySite are
// kept, listed before those of the templates and the hardening.
FrontFeatures ReadFrontFeatures(bool staging, const NginxSingleMainConf& site) {
  FrontFeatures f;
  f.waf_in_config = Take(sitehooks::ModSecurityInConfig(site), f.side_files);
  // These servers carry no WAF comment, yet run the site's own rules: the
  // site loader must be complete before the site's test.
  (void)Take(sitehooks::ModSecurityBySite(staging, site), f.side_files);
  if (!staging) f.templates = Take(Templates::Build(site), f.side_files);
  f.acme = aLetsEncrypt::Path(site);
  f.harden = sitehooks::SectionText(sitehooks::Section::kGenericHarden, site, f.side_files);
  return f;
}

void AppendFrontSkeleton(std::vector<std::string>& to, const FrontFeatures& features,
                         const std::string& tls, const std::vector<std::string>& tls_extra,
                         const std::vector<std::string>& filters) {
  to.push_back(features.waf_in_config);
  if (features.templates) to.push_back(*features.templates);
  to.push_back(tls);
  to.emplace_back("\tssl_session_cache off;");
  to.insert(to.end(), tls_extra.begin(), tls_extra.end());
  to.insert(to.end(), filters.begin(), filters.end());
  to.push_back(features.acme);
  to.push_back(features.harden);
}

}  // namespace nginxsites
