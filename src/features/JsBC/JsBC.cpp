#include "features/JsBC/JsBC.h"

#include <fmt/format.h>

#include <boost/algorithm/string/join.hpp>
#include <string_view>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/sitehooks/head.h"
#include "storage/ipclass/addresses.h"

namespace JsBC {

namespace {

// What would end the quoted value or the directive, or name a variable.
bool Unsafe(std::string_view item) {
  for (const char c : item) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
    if (std::string_view("\"\\${};").find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string bdExemptIps(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> items{"127.0.0.1"};
  std::size_t size = items.front().size();
  if (!site.JSBCWhite) return items.front();
  for (const auto& entry : *site.JSBCWhite) {
    if (entry.Enabled == 0) continue;
    const std::string& item = entry.Item;
    if (Unsafe(item)) {
      rplog::Warn("{} Invalid IP [{}]: left out, it holds a character nginx would read", tag,
                  futils::CommentSafe(item));
      continue;
    }
    if (!ipclass::IsValidIpOrCDIR(item)) rplog::Warn("{} Invalid IP [{}]", tag, item);
    // The quotes and the separator count towards nginx's token limit.
    if (size + 1 + item.size() + 2 > futils::kNginxMaxToken) {
      rplog::Warn("{} Invalid IP [{}]: left out, the exempt list is too long", tag, item);
      continue;
    }
    size += 1 + item.size();
    items.push_back(item);
  }
  return boost::algorithm::join(items, ",");
}

std::string Head(const NginxStructs::NginxSingleMainConf& site) {
  if (site.JsBC == 0) return "\tset $bd_enable         0;";
  const std::string exempt = bdExemptIps(site);
  // Every item passed Unsafe, so the list stands inside the quotes as it is.
  if (auto ok = futils::CheckNginxValue(exempt); !ok) {
    rplog::Error("{} exempt list of site {} refused: {}", futils::GetCalleRuntime(), site.ID,
                 ok.error().text());
    return "\tset $bd_enable         0;";
  }
  // The verifier's body goes to its Lua script, which nginx runs in this
  // exact location and which takes four hexadecimal strings: the body is
  // no concern of the WAF there (its JSON alone trips the highest paranoia
  // levels). The rest of the request is checked as anywhere else, and a
  // path that only decodes to the verifier's is the backend's, not this
  // location's.
  const std::string verifier_waf =
      nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity) && site.EnableModSecurity != 0
          ? "\t\tmodsecurity_rules 'SecAction \"id:399992,phase:1,pass,nolog,"
            "ctl:requestBodyAccess=Off,ctl:forceRequestBodyVariable=Off\"';\n"
          : "";
  return fmt::format(
      "\tset $bd_enable         1;\n"
      "\tset $bd_cookie_name    \"bdpassed{0}_docs\";\n"
      "\tset $bd_max_age        7200;                         # 2 hours\n"
      "\tset $bd_skip_ext       \"js,css,svg,png,jpg,jpeg,gif,ico,webp,woff,woff2,pdf\";\n"
      "\tset $bd_safe_prefixes  \"/health,/sitemap.xml,/robots.txt,/public/\";\n"
      "\tset $bd_skip_methods   \"OPTIONS,HEAD\";\n"
      "\tset $bd_exempt_ips     \"{1}\";\n"
      "\tset $bd_digest_relaxed 1;\n"
      "\n"
      "\tlocation = /challenge.html {{\n"
      "\t\texpires -1;\n"
      "\t\tadd_header Cache-Control \"no-store\";\n"
      "\t\tdefault_type text/html;\n"
      "\t\tcontent_by_lua_file {2};\n"
      "\t}}\n"
      "\tlocation = /challenge-verify.html {{\n"
      "\t\tif ($request_method != POST) {{ return 405; }}\n"
      "\t\tdefault_type text/plain;\n"
      "\t\texpires -1;\n"
      "\t\tadd_header Cache-Control \"no-store\";\n"
      "{4}"
      "\t\tcontent_by_lua_file {3};\n"
      "\t}}\n",
      site.ID, exempt, futils::Root("/etc/nginx/lua/challenge.lua"),
      futils::Root("/etc/nginx/lua/challenge_verify.lua"), verifier_waf);
}

void RegisterHooks() { sitehooks::JsBCHead.Set(&Head); }

}  // namespace JsBC
