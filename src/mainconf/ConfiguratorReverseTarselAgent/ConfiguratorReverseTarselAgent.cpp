#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/Templates/Templates.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "tls/SSLDirectives/SSLDirectives.h"
#include "tls/aLetsEncrypt/aLetsEncrypt.h"

namespace ConfiguratorReverseTarselAgent {

using NginxStructs::NginxSingleMainConf;

std::string AgentProxyBody() {
  return nginxsites::JoinEntries({
      "\t\tproxy_set_header Host $host;",
      "\t\tproxy_set_header X-Real-IP $remote_addr;",
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;",
      "\t\tproxy_ssl_session_reuse off;",
      "\t\tproxy_buffering off;",
      "\t\tproxy_request_buffering off;",
      // The agent is a local peer behind a unix socket that file
      // permissions guard; there is no name or authority to check it by.
      "\t\tproxy_ssl_verify off;",
      "\t\tproxy_http_version 1.1;",
      "\t\tproxy_pass https://tarsel_agent;",
  });
}

NginxSingleMainConf Build(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);

  const std::string tls = SSLDirectives::Build(site);
  const std::string deny = sitehooks::UserAgentsDeny(site);
  const std::string geoip = sitehooks::GeoIP(site);
  const std::string blocking = sitehooks::URLsBlockingList(site);

  std::vector<std::string> f{
      "upstream tarsel_agent {",
      fmt::format("\tserver unix:{};", futils::Root(kAgentSocket)),
      "}",
      "",
      sitehooks::DebugServer(site),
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
           fmt::format("\tssl_client_certificate {};", futils::Root(kAgentClientCA)),
           std::string("\tssl_verify_client optional;"),
           deny,
           geoip,
           blocking,
       }) {
    f.push_back(std::move(entry));
  }
  f.push_back(aLetsEncrypt::Path(site));
  f.push_back(sitehooks::GenericHarden(site));
  f.emplace_back("\tlocation / {");
  f.push_back(AgentProxyBody());
  f.emplace_back("\t}");
  f.emplace_back("}");

  const std::string text = nginxsites::JoinEntries(f);
  nginxsites::SaveSiteFile(files, text);
  rplog::Debug("{} Checking {}...", tag, files.site_file);
  (void)nginxsites::TestSiteFile(site, files);
  return site;
}

}  // namespace ConfiguratorReverseTarselAgent
