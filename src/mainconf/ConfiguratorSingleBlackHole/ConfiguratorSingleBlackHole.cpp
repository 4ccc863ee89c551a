/*
 * Builds the catch-all server block that answers the appliance itself and drops everybody else.
 * Read turns the interface names of the site database into addresses and gathers the hook texts,
 * Texts lays them out as one server file, and Build writes and tests it. Addresses are fixed in
 * the file at build time, so a changed interface address takes effect only after another build.
 */
#include "mainconf/ConfiguratorSingleBlackHole/ConfiguratorSingleBlackHole.h"

#include <fmt/format.h>

#include "control/nginxtools/nginxtools.h"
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
// GROUP BY gives each name once. There is no ORDER BY, so the order depends on the index SQLite
// walks.
constexpr const char* kInterfacesQuery = "SELECT interface FROM stream_ports GROUP BY interface";

bool IsLoopback(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

}  // namespace

// Database trouble never reaches the caller: a failed open or prepare is logged and gives just the
// fallback. Rows bh1, bh0 and then an unreadable NULL give bh1, bh0, eth0.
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
        // Returning the error makes the whole read count as failed, which brings in the fallback
        // below.
        if (!name) return name.error();
        names.push_back(std::move(*name));
        return {};
      });
  // What was read before a failure stays, with the fallback after it.
  if (!read || names.empty()) names.emplace_back(kFallbackInterface);
  return names;
}

Inputs Read(const NginxSingleMainConf& site) {
  Inputs in;
  in.tls = sitehooks::SSLDirectives(site);
  in.status_include = nginxsites::Take(sitehooks::DebugServer(site), in.side_files);
  const auto names = allListensInterfaces();
  rplog::Info("{} {} Interfaces", futils::GetCalleRuntime(), names.size());
  for (const auto& name : names) in.interfaces.push_back({name, ipclass::InterfaceToIPv4(name)});
  in.acme = sitehooks::LetsEncryptLocation(site);
  return in;
}

nginxsites::SiteTexts Texts(const NginxSingleMainConf& site, const Inputs& in) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> l{in.status_include,
                             fmt::format("# {}", tag),
                             "",
                             fmt::format("#\t Server block --------------- [{}]", tag),
                             "server {",
                             ConfiguratorFirstSection::UpstreamNameTag(site)};
  std::vector<std::string> allow{"\tallow 127.0.0.1;"};
  for (const auto& [name, address] : in.interfaces) {
    // The name comes from the site database: only a comment carries it, the
    // directives get the kernel's address of that interface.
    l.push_back(fmt::format("#\tInterface {}", futils::CommentSafe(name)));
    // The tests expect unknown interfaces and those without an address to stop here too, which
    // relies on InterfaceToIPv4 giving a loopback address for them. An empty one would pass this
    // check and yield a broken "listen :443".
    if (IsLoopback(address)) continue;
    l.push_back(fmt::format("\tlisten {}:443 ssl default_server;", address));
    l.push_back(fmt::format("\tlisten {}:80 default_server;", address));
    allow.push_back(fmt::format("\tallow {};", address));
  }
  // "_" is merely a name no real host matches; default_server on the listen lines is what catches
  // the requests.
  l.push_back("\tserver_name _;");
  l.push_back(in.tls);
  // nginx rejects a directive it does not know, so this line may appear only where the ModSecurity
  // module is available.
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) l.push_back("\tmodsecurity off;");
  l.push_back(nginxsites::JoinEntries(allow));
  // A refused client gets 403, which error_page sends to @close, where nginx's special code 444
  // closes the connection without a response.
  for (const char* entry :
       {"\tdeny all;", "\t# Custom error page to return 444", "\terror_page 403 =444 @close;",
        "\tlocation @close {", "\t\treturn 444;", "\t}", ""}) {
    l.emplace_back(entry);
  }
  l.push_back(in.acme);
  l.emplace_back("}");
  l.emplace_back("");
  return {nginxsites::JoinEntries(l), in.side_files};
}

nginxsites::BuildResult Build(bool staging, NginxSingleMainConf site) {
  const auto files = nginxsites::BeginSiteWrite(staging, site);
  // A failed test hands back no text: the last good build's stays.
  return nginxsites::Kept(nginxsites::WriteSiteTexts(site, files, Texts(site, Read(site))),
                          nginxsites::KeepText::kWhenPassed);
}

}  // namespace ConfiguratorSingleBlackHole
