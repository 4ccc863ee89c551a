// The server level that the HTTP site types share: the filters, the
// connection limits, the hardening, the WAF, the features and the access
// rules, always in that order. The features and the WAF fill the sections
// before any text is generated (ReadFilters, ReadServerFeatures; the
// features' and the WAF's files of the site come back with them, for the
// writer); a site type's generator then lays the sections out with
// AppendServerSkeleton, with no I/O of its own.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/access.h"
#include "sites/nginxsites/sidefiles.h"

namespace nginxsites {

using NginxStructs::NginxSingleMainConf;

// Which parts of the shared server level a site type has.
struct SkeletonShape {
  bool extensions = true;   // the allowed-extensions filter
  bool reputation = false;  // the reputation filter
  bool limit_conn = false;  // the site's connection limit
  bool rewrites = true;     // the rewrite section and its END mark
  // The ACME challenge location from the certificates package (else the
  // server-block head's own).
  bool acme_hook = true;
};

// What the filter features give, in the order of the FILTERS section.
struct Filters {
  std::string redirects, user_agents, geoip, blocking, extensions;
  std::vector<NamedText> side_files;  // their maps, for the writer
};

// What the features and the WAF give the server level of one site.
struct ServerFeatures {
  std::optional<std::string> templates;  // live builds only
  // Each section with the access checks it brings, rendered with the
  // server's others.
  ContextText stream_access, reputation;
  ContextText harden;  // empty when the site denies all access
  ContextText waf;
  ContextText buffering, pagespeed, acme, default_paths;
  ContextText gzip, large_files, rewrites;
  std::vector<NamedText> side_files;  // for the writer, before the type's own
};

// Calls the filter features of the site.
Filters ReadFilters(const NginxSingleMainConf& site, const SkeletonShape& shape);

// Calls the server-level features and the WAF of the site.
ServerFeatures ReadServerFeatures(bool staging, const NginxSingleMainConf& site,
                                  const SkeletonShape& shape);

// The sections as laid out: each vector's entries in order, an empty
// optional section left out with its heading.
struct ServerSections {
  std::vector<std::string> opening;  // before the filters
  std::vector<ContextText> filters;
  std::vector<std::string> limits;
  ContextText harden;
  ContextText waf;
  std::string waf_end;  // the rule that closes the WAF section
  std::vector<ContextText> features;
  std::vector<ContextText> access_rules;
  std::optional<ContextText> rewrites;
  std::optional<std::string> tls;
};

// The sections of a site of `shape` with what its features gave;
// `security` is the site's security headers. The caller adds its own
// opening entries and TLS section.
ServerSections SectionsOf(const NginxSingleMainConf& site, const Filters& filters,
                          const ServerFeatures& features, const SkeletonShape& shape,
                          const std::string& security);

// Appends the entries of the shared server level to `to`:
//   <opening> FILTERS <filters> FILTERS END <limits> <harden>
//   Web Application Firewall <waf> <waf_end> <features> ACCESS RULES
//   <access rules> # # [Rewrite Directives <rewrites>] [SSL Directives <tls>]
//   [END, with the rewrites]
void AppendServerSkeleton(ContextText& to, const ServerSections& sections);

// The opening of a server block that a type writes itself:
//   #\t Server block --------------- [<tag>]
//   server {
//   <upstream name tag>
//   <listen lines>
//   <server names>
std::vector<std::string> ServerOpening(const NginxSingleMainConf& site, const std::string& tag);

// What the sites that serve local files (PHP, static) read first: the
// header-hiding file (for the writer), the security headers, the caches file
// of the tree (written), the TLS section, the filters, the PageSpeed file of
// the tree (written) and the proxy body of location /.
struct LocalSiteBase {
  std::string security, tls;
  ContextText proxy_body;
  Filters filters;
  std::vector<NamedText> side_files;  // for the writer, before all others
};
LocalSiteBase ReadLocalSiteBase(bool staging, const NginxSingleMainConf& site,
                                const SkeletonShape& shape);

// The server level of such a site: the header-hiding include opens it,
// the TLS section closes it.
void AppendLocalServerLevel(ContextText& to, const NginxSingleMainConf& site,
                            const LocalSiteBase& base, const ServerFeatures& features,
                            const SkeletonShape& shape, const std::string& header_include);

// The opening of location / of such a site: the comment `mark`, the
// sub-filter settings, the header-hiding include and the blocked paths.
std::vector<std::string> LocalRootLocation(const std::string& mark,
                                           const std::string& header_include);

// ServerOpening after the production server's heading, for the types that
// write a port-80 server before it.
std::vector<std::string> ProductionOpening(const NginxSingleMainConf& site, const std::string& tag);

// The location of style sheets, scripts and images served as they are (no
// WAF, no access log, the longest expiry), and the empty line after it.
std::vector<std::string> AssetsLocation(const NginxSingleMainConf& site);

// The features and the WAF of the fronts that pass a few paths to one
// service (the ADFS and agent sites).
struct FrontFeatures {
  std::string waf_in_config;
  std::optional<std::string> templates;  // live builds only
  std::string acme, harden;
  std::vector<NamedText> side_files;  // for the writer, before the type's own
};
FrontFeatures ReadFrontFeatures(bool staging, const NginxSingleMainConf& site);

// The server level of a front: the WAF switch, [the error pages], the TLS
// section without a session cache, the type's own TLS lines, the filters,
// the ACME location and the hardening.
void AppendFrontSkeleton(std::vector<std::string>& to, const FrontFeatures& features,
                         const std::string& tls, const std::vector<std::string>& tls_extra,
                         const std::vector<std::string>& filters);

}  // namespace nginxsites
