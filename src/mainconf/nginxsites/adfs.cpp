#include "mainconf/nginxsites/adfs.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "features/Templates/Templates.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/Backends/Backends.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/aLetsEncrypt/aLetsEncrypt.h"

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
  bool host_is_variable = true;
  if (!site.HostHeader.empty()) {
    if (auto token = Token(comments, site, "HostHeader", site.HostHeader)) {
      host = *token;
      host_raw = site.HostHeader;
      host_is_variable = false;
    }
  }
  std::string tls_name = host;
  if (site.ProxySslServerName == 1 && site.ProxySslName.size() >= 3) {
    if (auto token = Token(comments, site, "ProxySslName", site.ProxySslName)) tls_name = *token;
  }
  std::optional<std::string> ms_proxy;
  std::optional<std::string> ms_target;
  if (auto ok = futils::CheckNginxValue(site.XMSProxyHeader); ok) {
    ms_target = futils::NginxQuote("https://" + site.XMSProxyHeader);
    if (site.XMSProxyHeader.size() > 1) ms_proxy = futils::NginxQuote(site.XMSProxyHeader);
  } else {
    (void)Token(comments, site, "XMSProxyHeader", site.XMSProxyHeader);
  }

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
  l.push_back(fmt::format("\t\tproxy_pass https://backends{};", site.ID));
  return JoinEntries(l);
}

NginxSingleMainConf SingleADFS(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const SiteFiles files = BeginSiteWrite(staging, site);
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);

  auto upstream = Backends::Build(site);
  site = std::move(upstream.record);

  const std::string tls = SSLDirectives::Build(site);
  const std::string deny = sitehooks::UserAgentsDeny(site);
  const std::string geoip = sitehooks::GeoIP(site);
  const std::string blocking = sitehooks::URLsBlockingList(site);
  const std::string extensions = sitehooks::URLsAllowedExtensions(site);
  const std::string redirects = sitehooks::URLsRedirects(site);
  const std::string body = adfsProxyBody(site);

  std::vector<std::string> f{
      upstream.text,
      "",
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      ConfiguratorFirstSection::UpstreamNameTag(site),
      site.Listen_port_directive,
      site.ServerNames,
      sitehooks::ModSecurityInConfig(site),
  };
  if (!staging) f.push_back(Templates::Build(site));
  for (std::string entry : {
           tls,
           std::string("\tssl_session_cache off;"),
           redirects,
           extensions,
           deny,
           geoip,
           blocking,
       }) {
    f.push_back(std::move(entry));
  }
  f.push_back(aLetsEncrypt::Path(site));
  f.push_back(sitehooks::GenericHarden(site));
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
    f.push_back(std::move(entry));
  }
  const std::string text = JoinEntries(f);
  SaveSiteFile(files, text);
  rplog::Debug("{} Checking {}...", tag, files.site_file);
  (void)TestSiteFile(site, files);
  return site;
}

}  // namespace nginxsites
