/*
 * Generates the Lua access check that asks a reputation service on the local host about each
 * client address, along with the shared dictionary that caches the answers. Build first makes sure
 * that the Lua HTTP library is present, then either returns the script, its dictionary and an
 * access entry, or has both files removed and explains this in comments. The dictionary's name
 * ties the generated files together: the script can only use the one declared for the same site
 * ID.
 */
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorReputation {

namespace {

constexpr std::string_view kRestyDir = "/usr/share/nginx/lualib/resty";
constexpr std::string_view kArchive = "/usr/share/zelmar-core/bin/install/resty.http.tar.gz";

// A port outside 1 to 65535 falls back to 9503, so an unset 0 or a 70000 still gives a usable URL.
std::int64_t ServicePort() {
  const std::int64_t port = sockets::GET_INFO_INT("ActiveDirectoryRestPort");
  return port <= 0 || port > 65535 ? 9503 : port;
}

// Relative to BasePath. Build uses this one name to write, to remove and to reference the script,
// so the three cannot drift apart.
std::string ScriptName(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("lua/reputation.{}.lua", site.ID);
}

std::string DictName(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("maps.d/lua.shared.{}.map", site.ID);
}

// What a listed client gets, as the body of the script's function listed().
std::string ListedAction(const NginxStructs::NginxSingleMainConf& site) {
  // A redirect takes precedence, and the error code is then ignored. Both bodies must end in a
  // newline, because Script puts the Lua "end" straight after them.
  if (site.ReputationServiceRedir == 1) {
    return fmt::format("\treturn ngx.redirect({})\n", futils::LuaQuote(site.ReputationServiceURL));
  }
  const std::int64_t code =
      site.ReputationServiceErrCode == 0 ? 450 : site.ReputationServiceErrCode;
  // The status is set before ngx.say, which sends the response headers; after that it could no
  // longer change.
  return fmt::format(
      "\tngx.status = {0}\n\tngx.say(\"<!-- Access Denied. -->\")\n\treturn ngx.exit({0})\n", code);
}

}  // namespace

// The closing ";;" keeps Lua's default search path after the listed ones. The second directive
// needs both library files on disk as well as the flag.
std::string LuaMapText(bool healthcheck) {
  std::string text = fmt::format("\tlua_package_path \"$prefix/lua/?.lua;{}/?.lua;{}/?.lua;;\";",
                                 kRestyDir, futils::Root("/usr/share/nginx/lualib"));
  const std::string resty(kRestyDir);
  if (healthcheck && futils::FileExists(resty + "/librestychash.so") &&
      futils::FileExists(resty + "/balancer/utils.lua")) {
    text += fmt::format("\n\tlua_package_cpath \"{0}/?.so;{0}/?.so;;\";", kRestyDir);
  }
  return text;
}

// The cache holds 405 for a listed client and 0 for any other, each for 60 seconds. 405 is only a
// marker; the client gets what ListedAction chose. For site 9 and rule 3 the request path ends in
// "reverse-black/9/<ip>/3". Doubled braces in the format string come out as single ones in the Lua
// text.
std::string Script(const NginxStructs::NginxSingleMainConf& site) {
  const std::string base = fmt::format("http://127.0.0.1:{}/reputation/", ServicePort());
  std::string s = fmt::format(
      "local http = require \"resty.http\"\n"
      "local cache = ngx.shared.LuaCache{0}\n"
      "local ip = ngx.var.remote_addr\n"
      "\n"
      "local function listed()\n{1}end\n"
      "\n"
      "local cached = cache:get(ip)\n"
      "if cached ~= nil then\n"
      "\tif cached == 405 then\n\t\treturn listed()\n\tend\n"
      "\treturn\nend\n"
      "\n"
      "local function ask(route, rule)\n"
      "\tlocal httpc = http.new()\n"
      "\thttpc:set_timeout(5000)\n"
      "\treturn httpc:request_uri(\"{2}\" .. route .. \"/{0}/\" .. ip .. \"/\" .. rule, "
      "{{ method = \"GET\" }})\n"
      "end\n"
      "\n"
      "local res, err\n",
      site.ID, ListedAction(site), base);
  // Asked first, so that status 450 here, a match, caches 0 and ends the script before the black
  // rule is tried. Any other status goes on to the black rule.
  if (site.ReputationServiceWhite > 0) {
    s += fmt::format(
        "res, err = ask(\"reverse-white\", {})\n"
        "if not res then\n"
        "\tngx.log(ngx.ERR, \"Reputation request error: \", err)\n\treturn\nend\n"
        "if res.status == 450 then\n\tcache:set(ip, 0, 60)\n\treturn\nend\n",
        site.ReputationServiceWhite);
  }
  // Status 450 means listed and 200 not listed. A failed request or any other status is logged and
  // lets the request continue; nothing is cached, so the client's next request asks again.
  s += fmt::format(
      "res, err = ask(\"reverse-black\", {1})\n"
      "if not res then\n"
      "\tngx.log(ngx.ERR, \"Reputation request error: \", err)\n\treturn\nend\n"
      "if res.status == 450 then\n"
      "\tngx.log(ngx.ERR, \"site id {0} deny by reputation: \", \"Rule:{1}\")\n"
      "\tcache:set(ip, 405, 60)\n"
      "\treturn listed()\n"
      "end\n"
      "if res.status ~= 200 then\n"
      "\tngx.log(ngx.ERR, \"failed to request: \", res.status)\n\treturn\nend\n"
      "cache:set(ip, 0, 60)\n",
      site.ID, site.ReputationServiceBlack);
  return s;
}

// Unpacks the archive only while http.lua is missing, so later calls end at the first check.
bool LuaLinkLibs() {
  const std::string dir = futils::Root(kRestyDir);
  const std::string lib = dir + "/http.lua";
  if (futils::FileExists(lib)) return true;
  const std::string archive = futils::Root(kArchive);
  if (futils::FileExists(archive)) {
    const std::string tar = futils::FindProgram("tar");
    if (tar.empty()) {
      rplog::Error("{} tar not found", futils::GetCalleRuntime());
    } else {
      // tar's -C needs an existing directory.
      futils::CreateDir(dir);
      const auto r =
          futils::ExecuteShell(fmt::format("{} -xf {} -C {}/", futils::ShellQuote(tar),
                                           futils::ShellQuote(archive), futils::ShellQuote(dir)));
      if (!r.ok()) {
        rplog::Error("{} {} {}", futils::GetCalleRuntime(), r.error->text(), r.output);
      }
    }
  }
  // The file itself decides, not tar's exit status, so a missing archive, a missing tar and a
  // failed unpacking all end in false.
  return futils::FileExists(lib);
}

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string map = site.BasePath + "/maps.d/00_lua.map";
  if (!futils::FileExists(map)) (void)NginxService::BuildMainConfig(site.TempBuilder);
  nginxsites::SectionTexts out;
  // Queued before the rule is looked at, so the package path is kept up to date for sites without
  // reputation too.
  out.side_files.push_back(nginxsites::NamedText::IfChanged(
      "maps.d/00_lua.map", LuaMapText(site.ActiveHealthCheckEnabled == 1)));

  const bool library = LuaLinkLibs();
  // A missing library is handled like rule 0, because the script's require of "resty.http" would
  // fail. The extra comment line tells the two cases apart.
  if (site.ReputationServiceBlack == 0 || !library) {
    out.side_files.push_back(nginxsites::NamedText::Removal(DictName(site)));
    out.side_files.push_back(nginxsites::NamedText::Removal(ScriptName(site)));
    std::vector<std::string> l{"#\t----------------- REPUTATION -----------------"};
    if (!library) l.emplace_back("#\tLUA Library issue!");
    l.emplace_back("#\tReputation rule is set to 0, aborting");
    l.emplace_back("#\t----------------------------------------------");
    out.text = fmt::format("{}", fmt::join(l, "\n"));
    return out;
  }
  // LuaCache followed by the ID must match the ngx.shared name in Script: LuaCache9 for site 9.
  nginxsites::NamedText dict = nginxsites::NamedText::IfChanged(
      DictName(site), fmt::format("lua_shared_dict LuaCache{} 10m;", site.ID));
  dict.owner = "www-data";
  dict.group = "www-data";
  out.side_files.push_back(std::move(dict));
  out.side_files.push_back(nginxsites::NamedText::IfChanged(ScriptName(site), Script(site)));
  // On this path the section text stays empty; the script takes effect through this access entry,
  // which needs the full path.
  out.access.push_back(
      nginxsites::LuaFileCheck(fmt::format("{}/{}", site.BasePath, ScriptName(site))));
  return out;
}

void RegisterHooks() { sitehooks::SetSectionWriter(sitehooks::Section::kReputation, &Build); }

}  // namespace ConfiguratorReputation
