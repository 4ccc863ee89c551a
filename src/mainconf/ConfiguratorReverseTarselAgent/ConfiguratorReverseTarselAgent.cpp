/*
 * Generates the nginx server file that passes a site's clients on to the agent's unix socket.
 * Build runs the steps in order: it begins the write, Read collects the section texts and extra
 * files into Inputs, Texts joins them with the fixed directives, and the writer stores and tests
 * the result. Texts does no I/O, so a new lookup belongs in Read.
 */
#include "mainconf/ConfiguratorReverseTarselAgent/ConfiguratorReverseTarselAgent.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/futils/root.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "tls/SSLDirectives/SSLDirectives.h"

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

Inputs Read(bool staging, const NginxSingleMainConf& site) {
  Inputs in;
  in.tls = SSLDirectives::Build(site);
  in.deny = sitehooks::SectionText(sitehooks::Section::kUserAgentsDeny, site, in.filter_files);
  in.geoip = sitehooks::SectionText(sitehooks::Section::kGeoIP, site, in.filter_files);
  in.blocking =
      sitehooks::SectionText(sitehooks::Section::kURLsBlockingList, site, in.filter_files);
  in.debug_server = nginxsites::Take(sitehooks::DebugServer(site), in.side_files);
  in.features = nginxsites::ReadFrontFeatures(staging, site);
  return in;
}

nginxsites::SiteTexts Texts(const NginxSingleMainConf& site, const Inputs& in) {
  // nginx accepts an upstream block only outside server blocks, so it goes ahead of the opening.
  std::vector<std::string> f{
      "upstream tarsel_agent {",
      fmt::format("\tserver unix:{};", futils::Root(kAgentSocket)),
      "}",
      "",
      in.debug_server,
  };
  for (auto& entry : nginxsites::ServerOpening(site, futils::GetCalleRuntime())) {
    f.push_back(std::move(entry));
  }
  // With "optional" a client without a certificate gets through, but one that presents a
  // certificate failing the check against this CA is refused by nginx. The server block is still
  // open afterwards; the last brace below closes it.
  nginxsites::AppendFrontSkeleton(
      f, in.features, in.tls,
      {fmt::format("\tssl_client_certificate {};", futils::Root(kAgentClientCA)),
       "\tssl_verify_client optional;"},
      {in.deny, in.geoip, in.blocking});
  f.emplace_back("\tlocation / {");
  f.push_back(AgentProxyBody());
  f.emplace_back("\t}");
  f.emplace_back("}");
  return nginxsites::WithSideFiles(
      nginxsites::JoinSideFiles({in.filter_files, in.side_files, in.features.side_files}),
      {nginxsites::JoinEntries(f), {}});
}

nginxsites::BuildResult Build(bool staging, NginxSingleMainConf site) {
  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  // Set before Read and Texts run so that both see it; site is a by-value copy, so the caller's
  // record keeps its own Proxy_pass.
  site.Proxy_pass = ReverseProxyTools::ProxyPass(site);
  return nginxsites::Kept(nginxsites::WriteSiteTexts(site, files, Texts(site, Read(staging, site))),
                          nginxsites::KeepText::kNever);
}

}  // namespace ConfiguratorReverseTarselAgent
