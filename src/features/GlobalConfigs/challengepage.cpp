// The challenge page: what the browser receives and runs. Its script signs
// nothing; it carries the permit back with a digest of the nonce.
#include <string>

#include "features/GlobalConfigs/challenge.h"
#include "features/GlobalConfigs/challengelua.h"

namespace GlobalConfigs {

namespace {

// Plain-http pages have no digest interface in the browser: the script
// brings its own SHA-256 (bytes below 256 only, as the nonce is hex).
constexpr std::string_view kSha256Js = R"JS(function sha256hex(s) {
  var K = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2
  ];
  var H = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];
  var bytes = [];
  var i, t;
  for (i = 0; i < s.length; i++) {
    var code = s.charCodeAt(i);
    if (code > 255) throw new Error("sha256: character above 255");
    bytes.push(code);
  }
  var bitLen = bytes.length * 8;
  bytes.push(0x80);
  while (bytes.length % 64 !== 56) bytes.push(0);
  var hi = Math.floor(bitLen / 0x100000000), lo = bitLen >>> 0;
  bytes.push((hi >>> 24) & 255, (hi >>> 16) & 255, (hi >>> 8) & 255, hi & 255,
             (lo >>> 24) & 255, (lo >>> 16) & 255, (lo >>> 8) & 255, lo & 255);
  var w = new Array(64);
  for (var off = 0; off < bytes.length; off += 64) {
    for (t = 0; t < 16; t++) {
      var j = off + t * 4;
      w[t] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
    }
    for (t = 16; t < 64; t++) {
      var x = w[t - 15], y = w[t - 2];
      var s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
      var s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
      w[t] = (w[t - 16] + s0 + w[t - 7] + s1) | 0;
    }
    var a = H[0], b = H[1], c = H[2], d = H[3], e = H[4], f = H[5], g = H[6], h = H[7];
    for (t = 0; t < 64; t++) {
      var e1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
      var ch = (e & f) ^ (~e & g);
      var t1 = (h + e1 + ch + K[t] + w[t]) | 0;
      var a0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
      var maj = (a & b) ^ (a & c) ^ (b & c);
      var t2 = (a0 + maj) | 0;
      h = g; g = f; f = e; e = (d + t1) | 0;
      d = c; c = b; b = a; a = (t1 + t2) | 0;
    }
    H[0] = (H[0] + a) | 0; H[1] = (H[1] + b) | 0; H[2] = (H[2] + c) | 0; H[3] = (H[3] + d) | 0;
    H[4] = (H[4] + e) | 0; H[5] = (H[5] + f) | 0; H[6] = (H[6] + g) | 0; H[7] = (H[7] + h) | 0;
  }
  var out = "";
  for (i = 0; i < 8; i++) out += ("00000000" + (H[i] >>> 0).toString(16)).slice(-8);
  return out;
}
)JS";

// Failure panels are built with textContent: the verifier's answer never
// becomes markup.
constexpr std::string_view kPageScript = R"JS((function () {
  "use strict";
  function strip(v) { return String(v).replace(/^%+|%+$/g, ""); }
  var N = strip("{{NONCE}}"), T = strip("{{TS}}"), S = strip("{{SIG}}");
  function panel(title, lines, pre, link) {
    var box = document.getElementById("bd");
    while (box.firstChild) box.removeChild(box.firstChild);
    var h = document.createElement("h2");
    h.textContent = title;
    box.appendChild(h);
    lines.forEach(function (l) {
      var p = document.createElement("p");
      p.textContent = l;
      box.appendChild(p);
    });
    if (pre !== null) {
      var b = document.createElement("pre");
      b.textContent = pre;
      box.appendChild(b);
    }
    if (link) {
      var a = document.createElement("a");
      a.href = "/";
      a.textContent = "Back to index";
      box.appendChild(a);
    }
  }
  function digest(n) {
    if (window.isSecureContext && window.crypto && window.crypto.subtle && window.TextEncoder) {
      return window.crypto.subtle.digest("SHA-256", new TextEncoder().encode(n)).then(function (buf) {
        return Array.prototype.map.call(new Uint8Array(buf), function (x) {
          return ("0" + x.toString(16)).slice(-2);
        }).join("");
      });
    }
    return Promise.resolve(sha256hex(n));
  }
  function send(d) {
    fetch("/challenge-verify.html", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ nonce: N, digest: d, ts: T, sig: S })
    }).then(function (r) {
      if (r.status === 501) { window.location.href = "/"; return; }
      return r.text().catch(function () { return ""; }).then(function (text) {
        if (!r.ok) {
          panel("Browser verification failed", ["Status: " + r.status], text || "(no response)", true);
          return;
        }
        window.location.replace("/");
      });
    }, function (err) {
      panel("Network error during verification",
            [String(err && err.message || err), "Is challenge verify reachable with POST?"], null, false);
    });
  }
  function run() {
    document.cookie = "bdpermit=" + encodeURIComponent(N + "|" + T + "|" + S) +
      "; Max-Age=300; Path=/; SameSite=Lax";
    var pending;
    try { pending = digest(N); } catch (e) { pending = Promise.resolve(""); }
    pending.then(send, function () { send(""); });
  }
  setTimeout(run, 200 + Math.floor(Math.random() * 300));
})();
)JS";

// The markup ends inside an open script element, so the scripts must follow it directly. The
// element with the id "bd" holds the waiting text, and panel() empties and refills it when
// verification fails; renaming it would leave the visitor without a message. The title and the
// text hold non-ASCII characters, which the charset given here and in the response header must
// match.
constexpr std::string_view kPageTop = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>Checking your browser…</title>
<style>
html, body { height: 100%; margin: 0; }
body { display: flex; align-items: center; justify-content: center; font-family: sans-serif; color: #333; }
#bd { text-align: center; max-width: 40em; padding: 1em; }
pre { white-space: pre-wrap; text-align: left; }
</style>
</head>
<body>
<div id="bd"><p>One moment while we verify your browser…</p></div>
<script>
)HTML";

// Closes what kPageTop left open. The browser ends the script at the first closing script tag, so
// the JavaScript before this must not contain one, not even in a string.
constexpr std::string_view kPageBottom = "</script>\n</body>\n</html>\n";

// The page of one request: the three permit values go in at the {{...}}
// marks of the script.
constexpr std::string_view kPageLua = R"LUA(
local var = ngx.var
local key = bd_key()
local raw = crypto.random(16)
if not raw then
	return ngx.exit(ngx.HTTP_INTERNAL_SERVER_ERROR)
end
local nonce = crypto.hex(raw)
local store = ngx.shared.bot_tokens
if store then
	store:set(nonce, true, 300)
end
local ts = tostring(ngx.time())
local sig = crypto.hex(crypto.hmac(key, nonce .. "|" .. ts))
ngx.header["Content-Type"] = "text/html; charset=utf-8"
ngx.print((PAGE:gsub("{{(%u+)}}", { NONCE = nonce, TS = ts, SIG = sig })))
)LUA";

}  // namespace

// The answer is a Lua script that builds a fresh page for each request. In the browser, the page
// waits 200 to 499 ms, stores nonce, time and signature in the bdpermit cookie for 300 seconds,
// and posts the same values with the digest to the verifier. On success it goes to "/", where the
// gate finds the new pass cookie. If the digest cannot be computed, an empty one is sent; the
// verifier refuses it, and the visitor sees the failure panel instead of a page that hangs.
std::string ChallengePageLua(std::string_view fallback) {
  std::string page(kPageTop);
  // Both scripts share one script element, so digest() can fall back on the global sha256hex where
  // crypto.subtle is absent; browsers offer that only in secure contexts. For the nonce of 32
  // characters the padding adds 0x80, 23 zeros and 8 length bytes, which makes exactly one 64-byte
  // block. Sums are cut to 32 bits with "| 0", and ">>> 0" makes each word unsigned before it is
  // printed as hex.
  page.append(kSha256Js).append(kPageScript).append(kPageBottom);
  std::string text = challengelua::Prelude(fallback);
  // In a long bracket Lua reads backslashes and quotes as they are, so the JavaScript needs no
  // escaping. Only "]==]" would end the text early; a plain "]]" in the page does no harm. Lua
  // drops the line break right after the opening bracket, so the page starts with its doctype.
  text.append("local PAGE = [==[\n").append(page).append("]==]\n");
  // This part needs PAGE, crypto and bd_key declared above it. It draws 16 random bytes as a nonce
  // of 32 hex digits, or answers 500 if that fails, and signs "nonce|time", the same text the
  // verifier rebuilds. The marks are replaced by table lookup; other braces in the page do not fit
  // the pattern. The values hold only hex and decimal digits, so they can stand inside the
  // JavaScript strings. The extra parentheses drop gsub's second result, the count, which
  // ngx.print would otherwise send too.
  text.append(kPageLua);
  return text;
}

}  // namespace GlobalConfigs
