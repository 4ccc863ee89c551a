/*
 * Turns a site record into the nginx text of its main location and into the list of names it
 * serves. The site type decides first: the console takes its local target from the settings,
 * DNS-over-HTTPS and PHP sites get nothing. Then Dispatch may hand the request to a named
 * location, and what is left gets a plain proxy_pass. GetDomains stands apart and reads Hosts
 * alone.
 */
#include "sites/ReverseProxyTools/ReverseProxyTools.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/futils/caller.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/Backends/Backends.h"
#include "sites/Configs/patterns.h"
#include "sites/nginx/NginxStructs/sitetype.h"

namespace ReverseProxyTools {

std::optional<nginxsites::AccessCheck> Dispatch(const NginxStructs::NginxSingleMainConf& r) {
  if (r.Type == NginxStructs::kWebConsoleSite || r.Type == NginxStructs::kDohSite ||
      r.Type == NginxStructs::kPhpSite) {
    return std::nullopt;
  }
  // Either condition is enough: dynamic backends are dispatched even when they are not split.
  if (r.ForwardServersDynamics != 1 && !r.BackendsMustSplitted) return std::nullopt;
  return nginxsites::LuaBlockCheck({
      "\t\tif ngx.var.scheme == \"https\" then",
      fmt::format("\t\t\tngx.exec(\"@https_backend{}\")", r.ID),
      "\t\telse",
      fmt::format("\t\t\tngx.exec(\"@http_backend{}\")", r.ID),
      "\t\tend",
  });
}

std::string pPassZelmar() {
  std::int64_t port = sockets::GET_INFO_INT("ZelmarHttpsPort");
  if (port == 0) port = 9000;
  const char* scheme = sockets::GET_INFO_INT("ZelmarHttpUseSSL") == 1 ? "https" : "http";
  return fmt::format("\tproxy_pass {}://{}:{};", scheme, "127.0.0.1", port);
}

std::string ProxyPass(const NginxStructs::NginxSingleMainConf& r) {
  if (r.Type == NginxStructs::kWebConsoleSite) return pPassZelmar();
  if (r.Type == NginxStructs::kDohSite || r.Type == NginxStructs::kPhpSite) return {};
  // Asked before MapBackendsByPort, so a dispatched site ignores the port map.
  if (auto dispatch = Dispatch(r)) {
    return nginxsites::RenderAccess({*dispatch}, "\t");
  }
  const char* scheme = r.BackendsCountOfSSL >= 1 ? "https" : "http";
  std::string comment;
  const std::string path = Backends::SafeRemotePath(r, &comment);
  std::string line;
  if (r.MapBackendsByPort == 1) {
    line = fmt::format("\tproxy_pass {}://$backend_upstream_{}{};", scheme, r.ID, path);
  } else {
    line = fmt::format("\tproxy_pass {}://backends{}{}{};", scheme, r.ID, path,
                       r.EnableBrenikacloudCapabilites == 1 ? "/" : "");
  }
  return comment.empty() ? line : comment + "\n" + line;
}

std::vector<std::string> GetDomains(const NginxStructs::NginxSingleMainConf& r) {
  const std::string hosts(futils::Trim(r.Hosts));
  rplog::Debug("{} Hosts: [{}]", futils::GetCalleRuntime(), hosts);
  std::vector<std::string> out;
  if (hosts.empty()) return out;
  std::size_t start = 0;
  // For "abc||def" (size 8) start goes 0, 5, 10 and the loop ends. A trailing "||" leaves start
  // equal to the size, where substr is still valid and yields an empty piece that the length test
  // drops.
  while (start <= hosts.size()) {
    std::size_t at = hosts.find("||", start);
    if (at == std::string::npos) at = hosts.size();
    const std::string_view piece = futils::Trim(std::string_view(hosts).substr(start, at - start));
    start = at + 2;
    if (piece.size() < 3) continue;
    std::string source, target;
    // Both sides must be non-empty to count as a redirect, so "abc>" is kept as a name.
    if (re2::RE2::PartialMatch(piece, Configs::RedirectEntryPattern(), &source, &target) &&
        !source.empty() && !target.empty()) {
      continue;
    }
    out.emplace_back(piece);
  }
  return out;
}

}  // namespace ReverseProxyTools
