// The per-site bot-check script: nginx runs it in the rewrite phase of the
// proxy location and tells the backend, in X-Bot-Verified, whether the
// daemon recognises the client as a verified crawler. It never refuses or
// holds a request beyond the 2-second time-out.
#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"

namespace ConfiguratorProxyBlock {

namespace {

// The client address comes only from what nginx itself established (the
// connection, the PROXY protocol, or its realip module, which trusts only
// the configured proxies): headers the client writes are never read, so a
// client cannot claim a crawler's address.
constexpr std::string_view kScript = R"LUA(-- {path}
ngx.req.clear_header("X-Bot-Verified")

local STATIC = {{
	js = true, css = true, svg = true, png = true, jpg = true, jpeg = true,
	ico = true, gif = true, webp = true, avif = true, map = true,
}}
local path = string.lower(ngx.var.uri or "")
local ext = string.match(path, "%.([a-z0-9]+)$")
if ext and STATIC[ext] then
	return
end
local method = ngx.req.get_method()
if method == "HEAD" or method == "OPTIONS" then
	return
end

ngx.req.set_header("X-Bot-Verified", "0")

local logger
local function log_error(fmt, ...)
	if logger == false then
		return
	end
	if logger == nil then
		local ok, syslog = pcall(require, "syslog_unix")
		if not ok or type(syslog) ~= "table" then
			logger = false
			return
		end
		local made, l = pcall(syslog.new, {syslog_sock}, "dgram", "bdtect", "local0")
		if not made or not l then
			logger = false
			return
		end
		logger = l
	end
	pcall(logger.log, logger, "info", fmt, ...)
end

local function usable(v)
	return v ~= nil and v ~= "" and v ~= "unknown"
end
local ip = ngx.var.realip_remote_addr
if not usable(ip) then
	ip = ngx.var.proxy_protocol_addr
end
if not usable(ip) then
	ip = ngx.var.remote_addr
end

local headers = ngx.req.get_headers(32, true)
local sent = {{}}
local ua = headers["user-agent"] or headers["User-Agent"]
if ua ~= nil then
	sent["user-agent"] = ua
end
local referer = headers["referer"] or headers["Referer"]
if referer ~= nil then
	sent["referer"] = referer
end

local cjson_ok, cjson = pcall(require, "cjson.safe")
local body = "{{}}"
if cjson_ok and cjson then
	body = cjson.encode({{
		ip = ip,
		method = method,
		uri = ngx.var.request_uri,
		headers = sent,
		serviceid = {id},
	}}) or "{{}}"
end

local http_ok, http = pcall(require, "resty.http")
if not http_ok or not http then
	log_error("[BotHeader.lua]: botcheck connect failed: %s", tostring(http))
	return
end
local httpc = http.new()
httpc:set_timeouts(2000, 2000, 2000)
local connected, cerr = httpc:connect({rest_sock})
if not connected then
	log_error("[BotHeader.lua]: botcheck connect failed: %s", tostring(cerr or "nil"))
	return
end
local res, rerr = httpc:request({{
	method = "POST",
	path = "/botnet-checks",
	headers = {{
		["Host"] = "unix",
		["Content-Type"] = "application/json",
		["Content-Length"] = #body,
	}},
	body = body,
}})
if not res then
	httpc:set_keepalive()
	log_error("botcheck request error: %s", tostring(rerr or "nil"))
	return
end
local answer, berr = res:read_body()
httpc:set_keepalive()
if res.status ~= 200 then
	log_error("botcheck bad status: %d (%s)", res.status, tostring(berr or ""))
	return
end
local verified = type(answer) == "string" and string.match(answer, "^%s*1%s*$") ~= nil
ngx.req.set_header("X-Bot-Verified", verified and "1" or "0")
ngx.ctx.bot_verified = verified
)LUA";

}  // namespace

std::string BotHeaderPath(std::int64_t site_id) {
  return futils::Root(fmt::format("/etc/nginx/lua/BotHeader.{}.lua", site_id));
}

namespace internal {

std::string BotHeaderLua(std::int64_t site_id, const std::string& path) {
  return fmt::format(
      fmt::runtime(kScript), fmt::arg("path", futils::CommentSafe(path)), fmt::arg("id", site_id),
      fmt::arg("syslog_sock", futils::LuaQuote(futils::Root("/run/nginx/syslog.sock"))),
      fmt::arg("rest_sock", futils::LuaQuote("unix:" + futils::Root("/run/reverse-proxy.sock"))));
}

}  // namespace internal

std::string botNetLua(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string path = BotHeaderPath(site.ID);
  futils::DeleteFile(path);
  if (site.BotChecker == 0) return fmt::format("#\t{} : feature disabled", tag);
  futils::CreateDir(futils::Root("/etc/nginx/lua"));
  if (auto r = futils::ReplaceFile(path, internal::BotHeaderLua(site.ID, path)); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
  futils::ChownFile(path, "nginx", "nginx");
  return fmt::format("#\t{}\n\trewrite_by_lua_file {};", tag, futils::NginxQuote(path));
}

}  // namespace ConfiguratorProxyBlock
