#include "features/ConfiguratorMaps/ConfiguratorMaps.h"

#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/mapfile.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/ipclass/addresses.h"

namespace ConfiguratorMaps {
namespace {

using NginxStructs::NginxSingleMainConf;

// A host name as the key of a "hostnames" map: the forms server_name takes.
futils::Result<std::string> HostKey(std::string_view host) {
  if (auto ok = futils::CheckServerName(host); !ok) return ok.error();
  if (host.starts_with('~')) return futils::NginxQuote(host);
  return futils::NginxQuote(LiteralKey(host));
}

// One address rule of a site that passed the checks.
struct AccessRule {
  std::string item;  // address or network
  bool allow = false;
  int prefix = 0;  // of the network; 32 or 128 for an address
};

int PrefixLength(std::string_view item) {
  const std::size_t slash = item.find('/');
  if (slash == std::string_view::npos) return item.find(':') == std::string_view::npos ? 32 : 128;
  return static_cast<int>(futils::StrToInt(item.substr(slash + 1)));
}

// The rules as a stream server takes them. nginx's stream module has no Lua
// here and no geo inside a server, but its own allow and deny, where the
// first matching rule decides. Written from the most specific network to the
// widest, they answer as the http sites' geo table does (the most specific
// network wins; on the same network the denial, written last there). Allow
// lines would come before a "deny all;" of the site and let clients in:
// with DenyAccess every client is refused anyway, so nothing is written.
std::string StreamRules(const NginxSingleMainConf& site, std::vector<AccessRule> rules) {
  if (site.DenyAccess == 1) return "#	Access rules: every client is refused (DenyAccess)";
  std::stable_sort(rules.begin(), rules.end(), [](const AccessRule& a, const AccessRule& b) {
    if (a.prefix != b.prefix) return a.prefix > b.prefix;
    return !a.allow && b.allow;
  });
  std::vector<std::string> l;
  for (const AccessRule& r : rules) {
    l.push_back(fmt::format("	{} {};", r.allow ? "allow" : "deny", r.item));
  }
  return futils::Join(l);
}

}  // namespace

nginxsites::SectionTexts StreamAccess(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    return {fmt::format("#\t{} {}", tag, futils::CommentSafe(db.error().text())), {}};
  }
  static constexpr std::string_view kQuery =
      "SELECT item,allow FROM ngx_stream_access_module WHERE serviceid=? ORDER BY zorder";
  auto st = dbpool::Query(**db, kQuery, site.ID);
  if (!st) {
    rplog::Error("{}:{}... {}", tag, kQuery.substr(0, kQuery.find("serviceid")), st.error().text());
    return {};
  }

  std::string name = MapName(site, "http_access");
  const std::vector<nginxsites::NamedText> removal{nginxsites::NamedText::Removal(name)};
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::vector<AccessRule> rules;
  auto read = dbpool::ForEachRow(*st, tag + ":", [&](dbpool::Statement& row) {
    std::string item = row.Text(0);
    const bool allow = row.Int64(1) == 1;
    if (item == "*") item = "0.0.0.0/0";
    auto& lines = allow ? allowed : denied;
    if (!futils::IsNginxToken(item) || !ipclass::IsValidIpOrCDIR(item)) {
      lines.push_back(LeftOut(tag, "address", item, futils::Fail("not an address or a network")));
      return;
    }
    lines.push_back(fmt::format("\t{} {};", item, allow ? 0 : 1));
    rules.push_back({item, allow, PrefixLength(item)});
  });
  if (!read) return {{}, removal};
  const auto is_rule = [](const std::string& l) { return !l.starts_with('#'); };
  if (std::none_of(denied.begin(), denied.end(), is_rule)) return {{}, removal};

  std::vector<std::string> l;
  l.push_back(fmt::format("geo $realip_remote_addr $deny_ip{}_base {{", site.ID));
  l.insert(l.end(), allowed.begin(), allowed.end());
  l.insert(l.end(), denied.begin(), denied.end());
  l.push_back("default 0;");
  l.push_back("}\n");
  std::vector<nginxsites::NamedText> map{{std::move(name), futils::Join(l)}};
  rplog::Info("{} {} [OK]", tag, MapFile(site, "http_access"));

  // A stream server has neither Lua, "if" nor the http maps.
  if (site.Type == NginxStructs::kStreamSite) {
    return {StreamRules(site, std::move(rules)), std::move(map)};
  }

  return {{},
          std::move(map),
          {nginxsites::LuaBlockCheck({
              fmt::format("\t\tif ngx.var.deny_ip{}_base == \"1\" then", site.ID),
              "\t\tngx.var.block_ip_flag = \"1\"",
              "\t\treturn ngx.exit(ngx.HTTP_FORBIDDEN)",
              "\t\tend",
          })}};
}

nginxsites::NamedText CookieBackend(const NginxSingleMainConf& site) {
  std::string name = MapName(site, "CookieBackend");
  if (site.LBMethod != 3) return nginxsites::NamedText::Removal(std::move(name));
  return {std::move(name), futils::Join({
                               fmt::format("map $http_cookie $cookie_exists{} {{", site.ID),
                               "\t\"~lbsessionid=([^;]+)\" \"1\";",
                               "\tdefault \"0\";",
                               "}\n",
                           }) + "\n"};
}

nginxsites::NamedText LocalDomains(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  std::string name = MapName(site, "Vitrification");
  if (site.VitrificationEnabled == 0) {
    rplog::Info("{} Vitrification is disabled for site #{}", tag, site.ID);
    return nginxsites::NamedText::Removal(std::move(name));
  }
  std::vector<std::string> l;
  l.push_back(fmt::format("map $host $docroot{} {{", site.ID));
  l.push_back("\thostnames;");
  const std::string dir = futils::Root(fmt::format("/home/nginx/vitrification/{}", site.ID));
  for (const auto& host : ReverseProxyTools::GetDomains(site)) {
    auto key = HostKey(host);
    if (!key) {
      l.push_back(LeftOut(tag, "host", host, key.error()));
      continue;
    }
    const std::string docroot = dir + "/" + host + "/html";
    if (!futils::IsDirDirectory(docroot)) continue;
    if (auto ok = futils::CheckNginxValue(docroot); !ok) {
      l.push_back(LeftOut(tag, "directory", docroot, ok.error()));
      continue;
    }
    l.push_back(fmt::format("\t{} {};", *key, futils::NginxQuote(docroot)));
  }
  l.push_back("\tdefault               \"\";");
  l.push_back("}");
  l.push_back("");
  l.push_back(fmt::format("map $docroot{} $known_host{} {{", site.ID, site.ID));
  l.push_back("\t\"\"        0;");
  l.push_back("\tdefault   1;");
  l.push_back("}");
  rplog::Info("{} Saving {} [OK]", tag, MapFile(site, "Vitrification"));
  return {std::move(name), futils::Join(l) + "\n"};
}

nginxsites::NamedText ByPassCacheMap(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> l;
  l.push_back(fmt::format("map $request_uri $bypass_cache{} {{", site.ID));
  l.push_back("\tdefault 0;");
  l.push_back(R"(	"~\.pagespeed\.([a-z]\.)?[a-z]{2}\.[^.]{10}\.[^.]+" "1";)");
  l.push_back(
      R"(	"~/wp-admin/|/xmlrpc.php|wp-.*?.php|/feed/|index.php|sitemap(_index)?\.xml" "1";)");
  if (site.ExcludeCaches) {
    for (const auto& rule : *site.ExcludeCaches) {
      // Keys of a map are literals or regular expressions, never variables:
      // "$" is the regular expression's anchor.
      if (auto ok = futils::CheckNginxValue(rule.Pattern, true); !ok) {
        l.push_back(LeftOut(tag, "pattern", rule.Pattern, ok.error()));
        continue;
      }
      const std::string key = rule.Regex == 1 ? "~" + rule.Pattern : LiteralKey(rule.Pattern);
      l.push_back(fmt::format("\t{} \"1\";", Quoted(key)));
    }
  }
  l.push_back("}\n");
  return {MapName(site, "ByPassCache"), futils::Join(l) + "\n"};
}

void ByPassCache(const NginxSingleMainConf& site) {
  WriteMap(MapFile(site, "ByPassCache"), ByPassCacheMap(site).text);
}

}  // namespace ConfiguratorMaps
