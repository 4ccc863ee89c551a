/*
 * Generates the nginx server file of a site that proxies two path prefixes over HTTPS and answers
 * 403 elsewhere. SingleADFS begins the write, completes the record, reads the inputs and passes
 * the generated text to the shared writer. ReadAdfs replaces the record with the one
 * Backends::Build returns, so it must run before AdfsTexts uses the site.
 */
#include "mainconf/nginxsites/adfs.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "tls/SSLDirectives/SSLDirectives.h"

namespace nginxsites {

namespace {

using NginxStructs::NginxSingleMainConf;

// The value as one nginx token, or nullopt after a warning and a comment
// line in `lines` when quoting cannot make it safe.
std::optional<std::string> Token(std::vector<std::string>& lines, const NginxSingleMainConf& site,
                                 std::string_view what, std::string_view value) {
  if (auto ok = futils::CheckNginxValue(value); !ok) {
    rplog::Warn("{} site {}: {} left out: {}", futils::GetCalleRuntime(), site.ID, what,
                ok.error().text());
    lines.push_back(fmt::format("#\t{} left out: {}", what, ok.error().text()));
    return std::nullopt;
  }
  return futils::NginxQuote(value);
}

}  // namespace

std::string adfsProxyBody(const NginxSingleMainConf& site) {
  std::vector<std::string> comments;
  // `host_raw` is the name without quoting, for the redirect rewrite.
  std::string host = "$host";
  std::string host_raw = "$host";
  // Tells the redirect rewrite below to write $host as it stands instead of sending it through
  // NginxQuote.
  bool host_is_variable = true;
  if (!site.HostHeader.empty()) {
    if (auto token = Token(comments, site, "HostHeader", site.HostHeader)) {
      host = *token;
      host_raw = site.HostHeader;
      host_is_variable = false;
    }
  }
  // Starts as the Host token, so a ProxySslName that is switched off, shorter than three
  // characters or rejected leaves the Host name in use.
  std::string tls_name = host;
  if (site.ProxySslServerName == 1 && site.ProxySslName.size() >= 3) {
    if (auto token = Token(comments, site, "ProxySslName", site.ProxySslName)) tls_name = *token;
  }
  std::optional<std::string> ms_proxy;
  std::optional<std::string> ms_target;
  // An accepted value of one character gives a redirect target but no X-MS-Proxy header. In the
  // rejected case Token is called only for its warning and comment line, as its result would be
  // nullopt.
  if (auto ok = futils::CheckNginxValue(site.XMSProxyHeader); ok) {
    // The scheme is added before quoting so that the whole URL becomes one nginx token; host_raw
    // is kept unquoted for the same reason.
    ms_target = futils::NginxQuote("https://" + site.XMSProxyHeader);
    if (site.XMSProxyHeader.size() > 1) ms_proxy = futils::NginxQuote(site.XMSProxyHeader);
  } else {
    (void)Token(comments, site, "XMSProxyHeader", site.XMSProxyHeader);
  }

  // Comment lines about rejected values come first, ahead of the directives they concern.
  std::vector<std::string> l = std::move(comments);
  l.emplace_back("\t\tproxy_ssl_server_name on;");
  l.push_back(fmt::format("\t\tproxy_ssl_name {};", tls_name));
  l.push_back(fmt::format("\t\tproxy_set_header Host {};", host));
  l.emplace_back("\t\tproxy_set_header X-Real-IP $remote_addr;");
  l.emplace_back("\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  l.emplace_back("\t\tproxy_set_header X-Forwarded-Proto $scheme;");
  if (ms_proxy) l.push_back(fmt::format("\t\tproxy_set_header X-MS-Proxy {};", *ms_proxy));
  l.emplace_back("\t\tproxy_ssl_session_reuse off;");
  l.emplace_back("\t\tproxy_buffering off;");
  l.emplace_back("\t\tproxy_request_buffering off;");
  l.emplace_back("\t\tproxy_http_version 1.1;");
  // Switching redirects off wins over the rewrite. With neither a forced redirect nor a usable
  // target, no proxy_redirect line is written.
  if (site.AdfsForceRedirect == 1) {
    l.emplace_back("\t\tproxy_redirect off;");
  } else if (ms_target) {
    const std::string from =
        host_is_variable ? "https://$host" : futils::NginxQuote("https://" + host_raw);
    l.push_back(fmt::format("\t\tproxy_redirect {} {};", from, *ms_target));
  }
  if (site.DisableInsecure == 0) {
    l.emplace_back("\t\tproxy_ssl_protocols TLSv1.2 TLSv1.3;");
    l.emplace_back("\t\tproxy_ssl_ciphers DEFAULT;");
  }
  // No path follows the upstream name, so nginx forwards the request path unchanged: /adfs/ls/
  // arrives as /adfs/ls/.
  l.push_back(fmt::format("\t\tproxy_pass https://backends{};", site.ID));
  return JoinEntries(l);
}

AdfsInputs ReadAdfs(bool staging, NginxSingleMainConf& site) {
  AdfsInputs in;
  auto upstream = Backends::Build(site);
  // The caller's record is replaced here, so the TLS section, the filters and the features are all
  // read from the updated one.
  site = std::move(upstream.record);
  in.upstream = std::move(upstream.text);
  in.tls = SSLDirectives::Build(site);
  in.filters = ReadFilters(site, SkeletonShape{});
  in.features = ReadFrontFeatures(staging, site);
  return in;
}

SiteTexts AdfsTexts(const NginxSingleMainConf& site, const AdfsInputs& in) {
  // The upstream block must stand outside the server block, so it comes before the opening lines.
  std::vector<std::string> f{in.upstream, ""};
  for (auto& entry : ServerOpening(site, futils::GetCalleRuntime())) f.push_back(std::move(entry));
  AppendFrontSkeleton(f, in.features, in.tls, {},
                      {in.filters.redirects, in.filters.extensions, in.filters.user_agents,
                       in.filters.geoip, in.filters.blocking});
  // Built once and inserted twice, so both locations proxy with the same headers and TLS name.
  const std::string body = adfsProxyBody(site);
  for (std::string entry : {
           std::string("\tlocation /federationmetadata {"),
           body,
           std::string("\t}"),
           std::string("\tlocation /adfs {"),
           body,
           std::string("\t}"),
           std::string(),
           std::string("\tlocation / {"),
           std::string("\t\treturn 403;"),
           std::string("\t}"),
           std::string(),
           std::string("}"),
           std::string(),
       }) {
    // Elements of an initializer list are const; the loop variable is a copy, and it is this copy
    // that is moved.
    f.push_back(std::move(entry));
  }
  return WithSideFiles(in.filters.side_files,
                       WithSideFiles(in.features.side_files, {JoinEntries(f), {}}));
}

BuildResult SingleADFS(bool staging, NginxSingleMainConf site) {
  const SiteFiles files = BeginSiteWrite(staging, site);
  // Needs the base path from BeginSiteWrite and must be set before ReadAdfs passes the record on.
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  const AdfsInputs in = ReadAdfs(staging, site);
  // kNever empties the text in the result; callers that want it have to read the written file.
  return Kept(WriteSiteTexts(site, files, AdfsTexts(site, in)), KeepText::kNever);
}

}  // namespace nginxsites
