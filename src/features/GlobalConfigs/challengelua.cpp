// The server side of the challenge in Lua: the verifier, the gate and the
// key module, with the crypto prelude they share.
#include "features/GlobalConfigs/challengelua.h"

#include <fmt/format.h>

#include "core/futils/gentext.h"
#include "features/GlobalConfigs/challenge.h"

namespace GlobalConfigs {

namespace challengelua {

namespace {

// Debian has no lua-resty-string: digests come from libcrypto, which nginx
// links, through the FFI. The table lives in package.loaded so that the
// declarations and buffers are made once per worker, not per request.
constexpr std::string_view kCrypto = R"LUA(local ffi = require "ffi"
local bit = require "bit"
local crypto = package.loaded["bd.crypto"]
if not crypto then
	pcall(ffi.cdef, [[
unsigned char *SHA256(const char *d, size_t n, unsigned char *md);
const void *EVP_sha256(void);
unsigned char *HMAC(const void *evp_md, const char *key, int key_len,
                    const char *d, size_t n, unsigned char *md, unsigned int *md_len);
int RAND_bytes(unsigned char *buf, int num);
]])
	local C = ffi.C
	if not pcall(function() return C.HMAC end) then
		C = ffi.load("crypto")
	end
	local md = ffi.new("unsigned char[64]")
	local md_len = ffi.new("unsigned int[1]")
	crypto = {}
	function crypto.sha256(s)
		C.SHA256(s, #s, md)
		return ffi.string(md, 32)
	end
	function crypto.hmac(key, s)
		C.HMAC(C.EVP_sha256(), key, #key, s, #s, md, md_len)
		return ffi.string(md, md_len[0])
	end
	function crypto.random(n)
		local buf = ffi.new("unsigned char[?]", n)
		if C.RAND_bytes(buf, n) ~= 1 then
			return nil
		end
		return ffi.string(buf, n)
	end
	local hex_of = {}
	for i = 0, 255 do
		hex_of[string.char(i)] = string.format("%02x", i)
	end
	function crypto.hex(s)
		return (s:gsub(".", hex_of))
	end
	-- Time depends on the lengths only, never on where the texts differ.
	function crypto.equal(a, b)
		if type(a) ~= "string" or type(b) ~= "string" or #a ~= #b then
			return false
		end
		local diff = 0
		for i = 1, #a do
			diff = bit.bor(diff, bit.bxor(a:byte(i), b:byte(i)))
		end
		return diff == 0
	end
	-- Request values reach the error log, which the daemon reads line by
	-- line: no control byte may pass unescaped.
	function crypto.esc(s)
		return (tostring(s or ""):gsub("[%z\1-\31\127\\]", function(c)
			return string.format("\\x%02x", c:byte())
		end))
	end
	package.loaded["bd.crypto"] = crypto
end
local esc = crypto.esc
)LUA";

// An empty value counts as unset at each step, so the nginx variable wins over the environment,
// and that over FALLBACK_KEY. The page signs with this key, and the verifier and the gate check
// with it, so the three must reach the same value or no permit or pass is accepted. FALLBACK_KEY
// is a Lua local and visible only to code below its declaration. nginx workers see BOT_SECRET in
// the environment only when the main configuration keeps it with an env directive.
constexpr std::string_view kKey = R"LUA(
local function bd_key()
	local v = ngx.var.bot_secret
	if v and v ~= "" then
		return v
	end
	v = os.getenv("BOT_SECRET")
	if v and v ~= "" then
		return v
	end
	return FALLBACK_KEY
end
)LUA";

}  // namespace

// The order matters, as Lua resolves locals from top to bottom: the crypto table first, then
// FALLBACK_KEY, then bd_key, which closes over it. Scripts appended after this text use crypto,
// esc and bd_key as plain locals, and the gate also relies on the local bit for its address masks,
// so these must stay at the top level of the chunk.
std::string Prelude(std::string_view fallback) {
  std::string text(kCrypto);
  // LuaQuote turns the key into a literal; pasted in raw, a quote or line break in it would end
  // the string and change the script.
  text.append("local FALLBACK_KEY = ").append(futils::LuaQuote(fallback)).append("\n");
  text.append(kKey);
  return text;
}

}  // namespace challengelua

namespace {

// The permit comes from the bdpermit cookie when that splits into three parts at "|", otherwise
// from the JSON body; the digest is read from the body in both cases. The body may have been
// spooled to a file by nginx, of which at most 65536 bytes are read. A body that is no JSON object
// becomes an empty table, so its fields read as "" and fail the checks like absent ones. Each
// check answers 403 and returns at once: first presence, then a time within 300 seconds of now,
// then the signature, then the digest.
constexpr std::string_view kVerifyLua = R"LUA(
local cjson = require "cjson.safe"
local var = ngx.var
local function log(...)
	ngx.log(ngx.ERR, ...)
end
local function refuse()
	return ngx.exit(ngx.HTTP_FORBIDDEN)
end
local function decode(s)
	for _ = 1, 5 do
		local d = ngx.unescape_uri(s)
		if d == s then
			break
		end
		s = d
	end
	return s
end
local function trim(s)
	s = s:match("^%s*(.-)%s*$")
	return (s:gsub("^%%+", ""):gsub("%%+$", ""))
end
local function clean_hex(s)
	return (s:lower():gsub("[^0-9a-f]", "")):sub(1, 64)
end
local function number_of(v, default)
	local n = tonumber((v or ""):match("^%s*(%d+)%s*$") or "")
	return n or default
end

local key = bd_key()
local relaxed = var.bd_digest_relaxed == "1"

local nonce, ts, sig
local raw_cookie = var.cookie_bdpermit or ""
if raw_cookie ~= "" then
	local a, b, c = decode(raw_cookie):match("^([^|]+)|([^|]+)|([^|]+)$")
	if a then
		nonce, ts, sig = trim(a), trim(b), trim(c)
	end
end

ngx.req.read_body()
local body = ngx.req.get_body_data()
if not body then
	local path = ngx.req.get_body_file()
	local f = path and io.open(path, "rb")
	if f then
		body = f:read(65536)
		f:close()
	end
end
body = body or ""
local obj = cjson.decode(body)
if type(obj) ~= "table" then
	obj = {}
end
local function member(name)
	local v = obj[name]
	if type(v) ~= "string" and type(v) ~= "number" then
		return ""
	end
	return trim(decode(tostring(v)))
end
if not nonce then
	nonce, ts, sig = member("nonce"), member("ts"), member("sig")
end
local digest = member("digest")

if nonce == "" or ts == "" or sig == "" then
	log("[bd] missing required permit fields; cookie=", esc(raw_cookie), " body=", esc(body:sub(1, 512)))
	return refuse()
end

local now = ngx.time()
local t = tonumber(ts:match("%d+") or "0") or 0
if t == 0 or math.abs(now - t) > 300 then
	log("[bd] stale/invalid ts:", esc(ts), " now=", now)
	return refuse()
end
t = string.format("%d", t)

local expected = crypto.hmac(key, nonce .. "|" .. t)
local got = clean_hex(sig)
local sig_ok = false
if #got == 64 then
	sig_ok = crypto.equal(got, crypto.hex(expected))
	if not sig_ok then
		log("[bd] sig(hex) mismatch got=", got)
	end
else
	local b64 = sig:gsub("%-", "+"):gsub("_", "/"):gsub("%s", "")
	b64 = b64 .. string.rep("=", (4 - #b64 % 4) % 4)
	local raw = ngx.decode_base64(b64)
	if raw then
		sig_ok = crypto.equal(raw, expected)
		if not sig_ok then
			log("[bd] sig(b64) mismatch")
		end
	else
		log("[bd] sig format unrecognized: ", esc(sig))
	end
end
if not sig_ok then
	log("[bd] sig mismatch")
	return refuse()
end

local d = clean_hex(digest)
if relaxed then
	if #d ~= 64 then
		log("[bd] digest relaxed but not valid hex64:", esc(digest))
		return refuse()
	end
else
	if #d ~= 64 then
		log("[bd] bad digest format:", esc(digest))
		return refuse()
	end
	local function h(s)
		return crypto.hex(crypto.sha256(s))
	end
	local candidates = { h(nonce), h(ngx.unescape_uri(nonce)), h("%" .. nonce .. "%"), h(nonce:upper()), "" }
	local compact = nonce:gsub("%s", "")
	if #compact % 2 == 0 and compact:match("^%x+$") then
		candidates[5] = h((compact:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end)))
	end
	local matched = false
	for i = 1, 5 do
		if candidates[i] ~= "" and crypto.equal(d, candidates[i]) then
			matched = true
		end
	end
	if not matched then
		log("[bd] digest mismatch expected any of=", table.concat(candidates, " "), " got=", d)
		return refuse()
	end
end

local store = ngx.shared.bot_tokens
if store then
	store:delete(nonce)
end

local name = var.bd_cookie_name
if not name or name == "" then
	name = "bdpassed"
end
local token = nonce .. ":" .. crypto.hex(crypto.sha256(nonce)) .. ":" .. t
local cookie = name .. "=" .. token .. "." .. crypto.hex(crypto.hmac(key, token)) ..
	"; Path=/; Max-Age=" .. number_of(var.bd_max_age, 1800) .. "; HttpOnly; SameSite=Lax"
if var.scheme == "https" then
	cookie = cookie .. "; Secure"
end
ngx.header["Set-Cookie"] = cookie
ngx.header["Content-Type"] = "text/plain"
log("[bd] verify OK; cookie issuing: ", esc(name), relaxed and " (digest_relaxed=1)" or "")
ngx.say("OK")
)LUA";

// Passes by returning, so that it can run inside a merged access block.
constexpr std::string_view kGateLua = R"LUA(
local var = ngx.var
if var.bd_enable ~= "1" then
	return
end

local function list(v, default)
	if v == nil then
		v = default
	end
	local out = {}
	for item in (v or ""):gmatch("[^,]+") do
		item = item:match("^%s*(.-)%s*$")
		if item ~= "" then
			out[#out + 1] = item
		end
	end
	return out
end

local function ipv4(s)
	local a, b, c, d = s:match("^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
	if not a then
		return nil
	end
	a, b, c, d = tonumber(a), tonumber(b), tonumber(c), tonumber(d)
	if a > 255 or b > 255 or c > 255 or d > 255 then
		return nil
	end
	return string.char(a, b, c, d)
end

local function groups(part, out)
	if part == "" then
		return true
	end
	for g in (part .. ":"):gmatch("([^:]*):") do
		if not g:match("^%x%x?%x?%x?$") then
			return false
		end
		out[#out + 1] = tonumber(g, 16)
	end
	return true
end

local function ipv6(s)
	s = s:gsub("%%.*$", "")
	local v4 = s:match(":(%d+%.%d+%.%d+%.%d+)$")
	if v4 then
		local b = ipv4(v4)
		if not b then
			return nil
		end
		s = s:sub(1, #s - #v4) .. string.format("%x:%x", b:byte(1) * 256 + b:byte(2), b:byte(3) * 256 + b:byte(4))
	end
	local left, right = {}, {}
	local head, rest = s:match("^(.-)::(.*)$")
	if head then
		if rest:find("::", 1, true) or not groups(head, left) or not groups(rest, right) or #left + #right > 7 then
			return nil
		end
		for _ = 1, 8 - #left - #right do
			left[#left + 1] = 0
		end
		for _, g in ipairs(right) do
			left[#left + 1] = g
		end
	elseif not groups(s, left) or #left ~= 8 then
		return nil
	end
	local bytes = {}
	for i, g in ipairs(left) do
		bytes[i] = string.char(bit.rshift(g, 8), bit.band(g, 255))
	end
	return table.concat(bytes)
end

local function address(s)
	if s:find(":", 1, true) then
		return ipv6(s)
	end
	return ipv4(s)
end

local function same_prefix(a, b, bits)
	local whole = math.floor(bits / 8)
	if a:sub(1, whole) ~= b:sub(1, whole) then
		return false
	end
	local rest = bits % 8
	if rest == 0 then
		return true
	end
	local mask = bit.band(bit.lshift(0xff, 8 - rest), 0xff)
	return bit.band(a:byte(whole + 1), mask) == bit.band(b:byte(whole + 1), mask)
end

-- Entries are single addresses or networks ("10.0.0.0/8", "2001:db8::/32").
local function exempt(entries, remote)
	local client
	for _, entry in ipairs(entries) do
		if entry == remote then
			return true
		end
		local a, bits = entry:match("^([^/]+)/(%d+)$")
		a = a or entry
		local net = address(a)
		if net then
			bits = tonumber(bits) or #net * 8
			client = client or address(remote) or ""
			if #client == #net and bits <= #net * 8 and same_prefix(net, client, bits) then
				return true
			end
		end
	end
	return false
end

local key = bd_key()
local name = var.bd_cookie_name
if not name or name == "" then
	name = "bdpassed"
end
local pass = var["cookie_" .. name]
if pass and pass ~= "" then
	local token, sig = pass:match("^(.*)%.([^.]*)$")
	if token and crypto.equal(sig, crypto.hex(crypto.hmac(key, token))) then
		-- The browser's Max-Age alone would let a copied cookie work forever.
		local issued = tonumber(token:match(":(%d+)$") or "")
		local life = tonumber((var.bd_max_age or ""):match("^%s*(%d+)%s*$") or "") or 1800
		local now = ngx.time()
		if issued and issued <= now + 300 and now - issued <= life then
			return
		end
	end
end

local method = ngx.req.get_method()
for _, m in ipairs(list(var.bd_skip_methods, "OPTIONS,HEAD")) do
	if m == method then
		return
	end
end
local uri = var.uri or ""
local lower = uri:lower()
for _, ext in ipairs(list(var.bd_skip_ext, "js,css,svg,png,jpg,jpeg,gif,ico,webp,woff,woff2")) do
	local suffix = "." .. ext:lower()
	if lower:sub(-#suffix) == suffix then
		return
	end
end
for _, prefix in ipairs(list(var.bd_safe_prefixes, nil)) do
	if uri:sub(1, #prefix) == prefix then
		return
	end
end
if exempt(list(var.bd_exempt_ips, nil), var.remote_addr or "") then
	return
end
if uri == "/challenge.html" or uri == "/challenge-verify.html" then
	return
end
return ngx.redirect("/challenge.html", ngx.HTTP_MOVED_TEMPORARILY)
)LUA";

// The chunk returns its table, as a Lua module must. Both functions call bd_key afresh instead of
// keeping its value, so the key follows the nginx variable of the current request; they therefore
// need a phase in which ngx.var can be read. The fingerprint is the first 12 hex digits of the
// key's SHA-256, that is 48 bits: enough to compare keys between log lines.
constexpr std::string_view kBotSecretLua = R"LUA(
local _M = {}

function _M.get()
	return bd_key()
end

-- Names the key in log lines without showing it.
function _M.fingerprint()
	return crypto.hex(crypto.sha256(bd_key())):sub(1, 12)
end

return _M
)LUA";

// The address preferred is the one the connection came from, before the realip module replaced it;
// remote_addr is the second choice. cjson.safe answers nil instead of raising an error, so a
// missing module and a failed encoding both end in the plain text line. JSON escapes control bytes
// by itself, while the text line needs esc: a line feed becomes \x0a, and a backslash becomes \x5c
// so that escapes stay unambiguous. The script carries no prelude, hence its own esc. The request
// is logged first and then ends with status 500.
constexpr std::string_view kTrapLua = R"LUA(
local var = ngx.var
local ua = var.http_user_agent or ""
local ip = var.realip_remote_addr or ""
if ip == "" then
	ip = var.remote_addr or ""
end
local query = var.request_uri or ""
local host = var.host or ""
if host == "" then
	host = var.server_name or ""
end
local line
local ok, cjson = pcall(require, "cjson.safe")
if ok and cjson then
	line = cjson.encode({ server_id = SITE_ID, user_agent = ua, src_ip = ip, query = query, host = host })
end
if not line then
	-- Request values reach the error log, which the daemon reads line by
	-- line: no control byte may pass unescaped.
	local function esc(s)
		return (s:gsub("[%z\1-\31\127\\]", function(c) return string.format("\\x%02x", c:byte()) end))
	end
	line = "server_id=" .. SITE_ID .. " ip=" .. esc(ip) .. " host=" .. esc(host) .. " uri=" .. esc(query) .. " ua=" .. esc(ua)
end
ngx.log(ngx.ERR, "trap_acl_78: ", line)
return ngx.exit(ngx.HTTP_INTERNAL_SERVER_ERROR)
)LUA";

}  // namespace

// On success the verifier issues the cookie that the gate reads: nonce, SHA-256 of the nonce and
// time, joined by ":", then a dot and the HMAC of all that precedes it. The time is the permit's
// own, so the life of the pass counts from the delivery of the page, not from the verification.
// The gate repeats the default cookie name "bdpassed" and the default life of 1800 seconds; a
// change to either, or to the token's layout, must be made in both scripts.
std::string ChallengeVerifyLua(std::string_view fallback) {
  // A signature that leaves 64 hex digits after cleaning is compared as hex. Otherwise it is read
  // as base64, with the URL alphabet mapped back and the padding restored: 43 characters get (4 -
  // 43 % 4) % 4 = 1 "=", 44 get none. In strict mode the digest must equal that of the nonce in
  // one of several spellings: as sent, unescaped, between percent signs, in upper case, or as the
  // bytes its hex digits stand for. With bd_digest_relaxed at 1 only its form is checked.
  return challengelua::Prelude(fallback) + std::string(kVerifyLua);
}

// The gate lets a request through at the first rule that fits: gate switched off, valid pass,
// skipped method, file extension, path prefix, exempt address, and last the two challenge paths,
// without which the redirect would loop. A pass is split at its last dot, and its HMAC is checked
// before its time is trusted. With a life of 1800, a pass issued at 1000 holds up to 2800 and
// fails at 2801. An issue time up to 300 seconds ahead is accepted, matching the clock difference
// the verifier allows.
std::string AccessGateLua(std::string_view fallback) {
  return challengelua::Prelude(fallback) + std::string(kGateLua);
}

std::string BotSecretLua(std::string_view fallback) {
  return challengelua::Prelude(fallback) + std::string(kBotSecretLua);
}

// The id is an integer and needs no quoting. Its line must come first, since the script below
// reads SITE_ID as a local.
std::string TrapLua(std::int64_t site_id) {
  // Only the first line goes through fmt: the braces of the Lua tables in the body would be read
  // as format fields.
  return fmt::format("local SITE_ID = {}\n", site_id) + std::string(kTrapLua);
}

}  // namespace GlobalConfigs
