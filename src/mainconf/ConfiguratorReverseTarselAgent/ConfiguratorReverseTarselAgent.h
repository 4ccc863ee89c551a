// Writer of the agent site (type 16): terminates TLS for the clients of the
// sibling service tarsel-agent, asks them for a certificate of the agent's
// own authority (optional) and proxies every request to the agent's HTTPS
// unix socket. Called by the one-site build, staging first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorReverseTarselAgent {

// Both under Root() in the generated text, like every fixed path.
inline constexpr std::string_view kAgentSocket = "/run/tarsel-agent/https.sock";
inline constexpr std::string_view kAgentClientCA = "/var/lib/tarsel-agent/pki/ca.crt";

// Writes <BasePath>/reverse.d/0-<id>.conf and tests the tree's nginx.conf
// (unless ForceNoCheck). The result carries no text.
nginxsites::BuildResult Build(bool staging, NginxStructs::NginxSingleMainConf site);

// What the text of an agent site is made of, read before it is generated.
struct Inputs {
  std::string tls, deny, geoip, blocking, debug_server;
  std::vector<nginxsites::NamedText> filter_files;  // the filters' maps, for the writer
  nginxsites::FrontFeatures features;
  std::vector<nginxsites::NamedText> side_files;  // the status server, for the writer
};
Inputs Read(bool staging, const NginxStructs::NginxSingleMainConf& site);

// The server file of the site; no I/O.
nginxsites::SiteTexts Texts(const NginxStructs::NginxSingleMainConf& site, const Inputs& in);

// The ten lines of location /, ending with
//   \t\tproxy_pass https://tarsel_agent;
std::string AgentProxyBody();

}  // namespace ConfiguratorReverseTarselAgent
