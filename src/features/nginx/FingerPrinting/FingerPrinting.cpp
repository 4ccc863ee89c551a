/*
 * Generates the Lua scripts and nginx locations that send a new visitor through a browser check.
 * The access script asks the daemon over its unix socket and, on the answer 1, redirects to the
 * splash page with the visited address in the argument u. The page loads the daemon's fingerprint
 * script through the proxied query location and then moves the visitor back to that address. Build
 * ties these together and hands the Lua files on as side files.
 */
#include "features/nginx/FingerPrinting/FingerPrinting.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <vector>

#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorReputation/ConfiguratorReputation.h"
#include "sites/sitehooks/features.h"

namespace FingerPrinting {

namespace {

constexpr std::string_view kLuaDir = "/etc/nginx/lua";
constexpr std::string_view kLuaLib = "/usr/share/nginx/lualib";

// The live tree's file, also in a staging build: nginx loads that one.
std::string SiteFile(std::string_view kind, std::int64_t id) {
  // For example "splash" and 9 give /etc/nginx/lua/splash.9.lua. The name carries no root prefix,
  // so code that puts it into nginx text has to wrap it in futils::Root.
  return fmt::format("{}/{}.{}.lua", kLuaDir, kind, id);
}

std::string ModuleName() { return fmt::format("{}/syslog_unix.lua", kLuaLib); }

// Both the access script and the proxied locations take the socket from here, so they reach the
// same daemon.
std::string DaemonSocket() { return futils::Root("/run/reverse-proxy.sock"); }

// A Lua file for nginx's workers, outside the tree, rewritten only when it
// changed.
nginxsites::NamedText LuaFile(std::string name, std::string text) {
  auto file = nginxsites::NamedText::IfChanged(std::move(name), std::move(text));
  file.owner = "nginx";
  file.group = "nginx";
  return file;
}

// The syslog module when it does not exist yet; an existing one is kept
// whatever it holds.
std::optional<nginxsites::NamedText> MissingModule() {
  // The existence test needs the rooted path, while the side file is named without the root.
  if (futils::FileExists(futils::Root(ModuleName()))) return std::nullopt;
  return LuaFile(ModuleName(), kSyslogModule);
}

// The page's inline script: the first trigger moves the visitor on.
constexpr std::string_view kPageScript = R"js((function () {
  var target = %s;
  var done = false;
  var start = Date.now();
  var timers = [];
  function go() {
    if (done) return;
    done = true;
    for (var i = 0; i < timers.length; i++) { clearInterval(timers[i]); clearTimeout(timers[i]); }
    window.location.replace(target);
  }
  window.fingerprintDone = go;
  window.addEventListener("fp:done", go, { once: true });
  timers.push(setInterval(function () {
    var c = document.getElementById("counter");
    if (c) c.textContent = String(Math.floor((Date.now() - start) / 1000));
  }, 1000));
  function hasCookie() {
    var parts = document.cookie.split(";");
    for (var i = 0; i < parts.length; i++) {
      if (parts[i].trim().indexOf("visitorId=") === 0) return true;
    }
    return false;
  }
  timers.push(setInterval(function () { if (hasCookie()) go(); }, 200));
  var postUrl = /\/fingerprint\/post(\/\d+)?($|\?)/;
  if (window.fetch) {
    var originalFetch = window.fetch;
    window.fetch = function (input) {
      var url = typeof input === "string" ? input : (input && input.url) || "";
      var p = originalFetch.apply(this, arguments);
      if (postUrl.test(String(url))) p.then(function () { go(); }, function () {});
      return p;
    };
  }
  var open = XMLHttpRequest.prototype.open;
  var send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method, url) {
    this.fpPost = postUrl.test(String(url));
    return open.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    if (this.fpPost) this.addEventListener("load", function () { go(); });
    return send.apply(this, arguments);
  };
  timers.push(setTimeout(go, 30000));
})();)js";

// The result is still a template, not finished HTML: the "%s" in the inline script is filled by
// Lua's string.format for each request. Any other percent sign added to the page or its script
// must therefore be doubled, and the text must not contain "]==]", which would end the Lua string
// around it.
std::string Page(std::int64_t id) {
  // The inline script comes before the query script so that fetch and XMLHttpRequest are already
  // wrapped when the latter runs, and its post can be noticed. The style rules double their braces
  // because they are in the format string; the inline script is an argument and keeps single ones.
  return fmt::format(
      "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Redirecting\u2026</title>\n"
      "<script>\n{1}\n</script>\n"
      "<script src=\"/fingerprint/query/{0}\"></script>\n"
      "<style>\n"
      "body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; "
      "justify-content: center; background: #f3f4f6; font-family: sans-serif; color: #333; }}\n"
      ".card {{ background: #fff; padding: 2em 3em; border-radius: 8px; "
      "box-shadow: 0 2px 10px rgba(0, 0, 0, 0.15); text-align: center; }}\n"
      "#counter {{ font-size: 4em; font-weight: bold; }}\n"
      "</style>\n</head>\n<body>\n<div class=\"card\">\n"
      "<div id=\"counter\">0</div>\n"
      "<p>please wait... analyzing your browser</p>\n"
      "<p>you will be redirected automatically</p>\n"
      "</div>\n</body>\n</html>\n",
      id, kPageScript);
}

// The directories of the files, given to nginx, and the HTTP client the
// check needs; then the site's two files and the syslog module when missing.
std::vector<nginxsites::NamedText> PrepareFiles(const NginxStructs::NginxSingleMainConf& site) {
  for (const auto dir : {kLuaDir, kLuaLib}) futils::CreateDir(futils::Root(dir));
  // /usr/share/nginx is handed over as well as the lualib directory below it.
  for (const auto dir : {kLuaDir, std::string_view("/usr/share/nginx"), kLuaLib}) {
    futils::ChownFolder(futils::Root(dir), "nginx", "nginx");
  }
  // The check needs the HTTP client as much as the reputation check does.
  if (!ConfiguratorReputation::LuaLinkLibs()) {
    // A missing library is only logged; the files are still produced and the site still gets its
    // section.
    rplog::Error("{} Lua HTTP library missing", futils::GetCalleRuntime());
  }
  std::vector<nginxsites::NamedText> files{LuaFile(SiteFile("splash", site.ID), SplashScript(site)),
                                           LuaFile(SiteFile("bdtect", site.ID), CheckScript(site))};
  if (auto module = MissingModule()) files.push_back(std::move(*module));
  return files;
}

}  // namespace

// The script ends early, letting the request go on, when a visitorId cookie with any value is
// present or the path is one of the fingerprint routes; without the second exit the splash page
// would redirect to itself. The client address is the first usable one of realip_remote_addr and
// proxy_protocol_addr, else remote_addr. Only status 200 with a body of 1, blanks around it
// allowed, causes the redirect. The daemon gets 2000 ms per socket operation.
std::string CheckScript(const NginxStructs::NginxSingleMainConf& site) {
  const std::string sock = DaemonSocket();
  // Lua braces are doubled for fmt. In the address list, the "or" with an empty string matters
  // because ipairs stops at the first nil and would skip the second candidate. cjson.safe returns
  // nil instead of raising an error, and the body then becomes an empty JSON object.
  return fmt::format(
      R"lua(local syslog = require "syslog_unix"
local cjson = require "cjson.safe"
local http = require "resty.http"

local logger = syslog.new({{ path = {0}, mode = "dgram", tag = "bdtect", facility = "local0" }})

local visitor = ngx.var.cookie_visitorId
if visitor ~= nil and visitor ~= "" then
	return
end

local uri = ngx.var.uri or "/"
uri = uri:gsub("/+", "/")
if ngx.re.find(uri, [[^/fingerprint/(?:splash|query|post)(?:/\d+)?/?$]], "jo") then
	return
end

local ip
for _, candidate in ipairs({{ ngx.var.realip_remote_addr or "", ngx.var.proxy_protocol_addr or "" }}) do
	if candidate ~= "" and candidate ~= "unknown" then
		ip = candidate
		break
	end
end
ip = ip or ngx.var.remote_addr

local body = cjson.encode({{
	ip = ip,
	method = ngx.var.request_method,
	uri = ngx.var.request_uri,
	headers = ngx.req.get_headers(),
	serviceid = {2},
}})
if not body then
	body = "{{}}"
end

local httpc = http.new()
httpc:set_timeout(2000)
local ok, err = httpc:connect({1})
if not ok then
	logger:log("info", "httpc:connect=%s", tostring(err))
	return
end
local res = httpc:request({{
	method = "POST",
	path = "/botnet-detector",
	headers = {{ ["Host"] = "unix", ["Content-Type"] = "application/json", ["Content-Length"] = #body }},
	body = body,
}})
if not res then
	httpc:set_keepalive()
	return
end
local answer = res:read_body()
httpc:set_keepalive()
if res.status ~= 200 then
	logger:log("info", "%s errcode=%s", {3}, tostring(res.status))
	return
end
if answer and answer:match("^%s*1%s*$") then
	return ngx.redirect("/fingerprint/splash/?u=" .. ngx.escape_uri(ngx.var.request_uri))
end
)lua",
      futils::LuaQuote(futils::Root("/run/nginx/syslog.sock")), futils::LuaQuote("unix:" + sock),
      site.ID, futils::LuaQuote(sock));
}

// The argument u comes from the request, so it is used only when it is a single string that looks
// like a path on this site. A missing argument is nil, a repeated one is a table, and "//host/x"
// would lead to another host; all of these fall back to "/". The "%q" turns the accepted path into
// a quoted literal for the page's script.
std::string SplashScript(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format(
      R"lua(local target = ngx.req.get_uri_args().u
-- "%%" keeps a percent-escape of the visited path (as /item%3Fid).
if type(target) ~= "string"
	or not target:match("^/[A-Za-z0-9%%%._~!$&'()*+,;=:@/-]*$")
	or target:sub(1, 2) == "//"
	or target:find("%s") then
	target = "/"
end

ngx.header["Content-Type"] = "text/html; charset=utf-8"
ngx.header["Cache-Control"] = "no-store"
ngx.print(string.format([==[{}]==], string.format("%q", target)))
)lua",
      Page(site.ID));
}

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  if (site.FingerPrinting == 0) {
    // Both names are listed for removal on every build with the check off, whether or not the
    // files were ever written. The syslog module is not listed, as it is not tied to one site.
    return {fmt::format("#\t{} FingerPrinting is disabled", futils::GetCalleRuntime()),
            {nginxsites::NamedText::Removal(SiteFile("bdtect", site.ID)),
             nginxsites::NamedText::Removal(SiteFile("splash", site.ID))}};
  }
  std::vector<nginxsites::NamedText> files = PrepareFiles(site);
  // The proxy_pass address has no path after the socket, so nginx passes the request path on
  // unchanged and the daemon sees the site ID in it.
  const std::string proxy = fmt::format(
      "\t\tproxy_pass http://unix:{};\n\t\tproxy_set_header Host $host;\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;",
      DaemonSocket());
  std::vector<std::string> l{"\tlocation /fingerprint/splash {"};
  // The directive is written only when the module can be on, because nginx refuses a configuration
  // with a directive it does not know.
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) l.emplace_back("\tmodsecurity off;");
  l.emplace_back("\t\tdefault_type text/html; charset utf-8;");
  l.emplace_back("\t\tadd_header Cache-Control \"no-store\";");
  // nginx needs the real path on disk here, hence futils::Root around a name that the side file
  // carries without it.
  l.push_back(
      fmt::format("\t\tcontent_by_lua_file {};", futils::Root(SiteFile("splash", site.ID))));
  l.emplace_back("\t}");
  // The site ID is part of these locations, so for site 9 the page's script address
  // /fingerprint/query/9 matches the first one.
  for (const char* route : {"query", "post"}) {
    l.push_back(fmt::format("\tlocation /fingerprint/{}/{} {{", route, site.ID));
    l.push_back(proxy);
    l.emplace_back("\t}");
    l.emplace_back("");
  }
  return {fmt::format("{}", fmt::join(l, "\n")),
          std::move(files),
          {nginxsites::LuaFileCheck(futils::Root(SiteFile("bdtect", site.ID)))}};
}

void CheckSyslogModule() {
  // The empty first argument stands where a site build has its base path; the module belongs to no
  // site.
  if (auto module = MissingModule()) nginxsites::WriteSideFiles({}, {*module});
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kFingerPrinting, &Build);
  NginxSettings::CheckSyslogModule.Set(&CheckSyslogModule);
}

}  // namespace FingerPrinting
