#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"

#include <fmt/format.h>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/log/log.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/sitehooks/head.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/ipclass/interfaces.h"

namespace ConfiguratorSingleBlackHole {
namespace {

constexpr const char* kFallbackInterface = "eth0";
constexpr const char* kInterfacesQuery = "SELECT interface FROM stream_ports GROUP BY interface";

bool IsLoopback(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace

std::vector<std::string> allListensInterfaces() {
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} Error {}", futils::GetCalleRuntime(), db.error().text());
    return {kFallbackInterface};
  }
  auto st = (*db)->Prepare(kInterfacesQuery);
  if (!st) {
    rplog::Error("NginxAllListensInterfaces:{} {}", kInterfacesQuery, st.error().text());
    return {kFallbackInterface};
  }
  std::vector<std::string> names;
  auto read = dbpool::ForEachRow(
      *st, "NginxAllListensInterfaces:", [&](dbpool::Statement& row) -> futils::Result<> {
        auto name = dbpool::StrictText(row, 0);
        if (!name) return name.error();
        names.push_back(std::move(*name));
        return {};
      });
  // What was read before a failure stays, with the fallback after it.
  if (!read || names.empty()) names.emplace_back(kFallbackInterface);
  return names;
}

NginxSingleMainConf Build(bool staging, NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto files = nginxsites::BeginSiteWrite(staging, site);

  const std::string tls = sitehooks::SSLDirectives(site);
  const std::string status_include = sitehooks::DebugServer(site);

  std::vector<std::string> l;
  l.push_back(status_include);
  l.push_back(fmt::format("# {}", tag));
  l.push_back("");
  l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  l.push_back("server {");
  l.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));

  const auto interfaces = allListensInterfaces();
  rplog::Info("{} {} Interfaces", tag, interfaces.size());
  std::vector<std::string> allow{"\tallow 127.0.0.1;"};
  for (const auto& name : interfaces) {
    // The name comes from the site database: only a comment carries it, the
    // directives get the kernel's address of that interface.
    l.push_back(fmt::format("#\tInterface {}", futils::CommentSafe(name)));
    const std::string address = ipclass::InterfaceToIPv4(name);
    if (IsLoopback(address)) continue;
    l.push_back(fmt::format("\tlisten {}:443 ssl default_server;", address));
    l.push_back(fmt::format("\tlisten {}:80 default_server;", address));
    allow.push_back(fmt::format("\tallow {};", address));
  }
  l.push_back("\tserver_name _;");
  l.push_back(tls);
  if (site.ModuleModSecurity) l.push_back("\tmodsecurity off;");
  l.push_back(nginxsites::JoinEntries(allow));
  l.push_back("\tdeny all;");
  l.push_back("\t# Custom error page to return 444");
  l.push_back("\terror_page 403 =444 @close;");
  l.push_back("\tlocation @close {");
  l.push_back("\t\treturn 444;");
  l.push_back("\t}");
  l.push_back("");
  l.push_back(sitehooks::LetsEncryptLocation(site));
  l.push_back("}");
  l.push_back("");

  const std::string text = nginxsites::JoinEntries(l);
  nginxsites::SaveSiteFile(files, text);
  rplog::Debug("{} Checking {}...", tag, files.site_file);
  // A failed test keeps the text of the last good build.
  if (!nginxsites::TestSiteFile(site, files)) site.BuildedConf = text;
  return site;
}

}  // namespace ConfiguratorSingleBlackHole
