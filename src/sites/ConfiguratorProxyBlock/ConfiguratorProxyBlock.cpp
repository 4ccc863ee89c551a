/*
 * Builds the nginx text that goes inside a site's proxy location, as ordered lines with the access
 * checks kept as data. Build stops at an alert until the site's backends are loaded, then adds the
 * fingerprint filters, the bot-check line, a cache hook, the proxy target and the header part.
 * SetHeaders makes that last part from the small text makers in the internal namespace and leaves
 * early for static and DNS over HTTPS sites. Host, TLS name and protocol version are checked and
 * quoted first; a refused value is logged and left out instead of breaking the configuration.
 */
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/futils/urls.h"
#include "core/log/log.h"
#include "sites/ReverseProxyTools/ReverseProxyTools.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/proxy.h"
#include "storage/ipclass/addresses.h"

namespace ConfiguratorProxyBlock {

namespace {

using futils::Join;

// Folds A to Z only, whatever the locale; other bytes, such as those of UTF-8 text, pass through
// unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A console value for an nginx directive, or nullopt after a warning and a
// comment line in `lines` when quoting cannot make it safe.
std::optional<std::string> NginxValue(std::vector<std::string>& lines, std::string_view what,
                                      std::string_view value, bool allow_variables = false) {
  if (auto ok = futils::CheckNginxValue(value, allow_variables); !ok) {
    rplog::Warn("{} {} left out: {}", futils::GetCalleRuntime(), what, ok.error().text());
    lines.push_back(fmt::format("#\t{} left out: {}", what, ok.error().text()));
    return std::nullopt;
  }
  return futils::NginxQuote(value);
}

}  // namespace

namespace internal {

std::string resolvers(const NginxSingleMainConf& site) {
  if (site.Resolvers.size() <= 2) return {};
  std::string text = site.Resolvers;
  for (char& c : text) {
    if (c == ' ' || c == ';' || c == '\t') c = ',';
  }
  std::vector<std::string> kept;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string entry(futils::Trim(rest.substr(0, comma)));
    const bool keep =
        entry == "127.0.0.1" || entry == "::1" || (entry != "0.0.0.0" && ipclass::isValidIP(entry));
    if (keep) {
      // nginx reads a bare IPv6 address as host and port and refuses it.
      kept.push_back(entry.find(':') != std::string::npos ? "[" + entry + "]" : entry);
    }
    // The last entry has no comma after it. Leaving here matters: npos + 1 wraps to 0, so
    // remove_prefix would remove nothing and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (kept.empty()) return {};
  std::string joined;
  for (const auto& k : kept) joined.append(joined.empty() ? "" : " ").append(k);
  return fmt::format("\tresolver {};\n\tresolver_timeout 3s;", joined);
}

// The Lua sends an lbsessionid cookie when the site's cookie_exists variable is "0". The variable
// name ends in the site ID, so site 12 tests cookie_exists12; the nginx configuration has to
// define it, or the comparison fails and no cookie is sent.
std::optional<nginxsites::AccessCheck> cookieCheck(const NginxSingleMainConf& site) {
  if (site.LBMethod != 3) return std::nullopt;
  // Lifetimes below 30 seconds, zero and negatives included, become 3600; 30 itself is kept.
  const std::int64_t lifetime = site.LBCookiesTime < 30 ? 3600 : site.LBCookiesTime;
  // $request_id is 16 random bytes per request: a first visitor gets a value
  // of its own, which the cookie hash then spreads over the backends.
  return nginxsites::LuaBlockCheck({
      fmt::format("\t\tif ngx.var.cookie_exists{} == \"0\" then", site.ID),
      fmt::format("\t\tlocal expires = ngx.cookie_time(ngx.time() + {})", lifetime),
      "\t\tngx.header[\"Set-Cookie\"] = \"lbsessionid=\" .. ngx.var.request_id .. \"; Expires=\" "
      ".. expires .. \"; Path=/\"",
      "\t\tend",
  });
}

std::string luaCookie(const NginxSingleMainConf& site) {
  const auto check = cookieCheck(site);
  return check ? nginxsites::RenderAccess({*check}, "\t") : std::string();
}

// The disk cache is tested first, so it wins even when Cgicache is set. Both refusals answer with
// a comment line rather than an empty string, which leaves the reason readable in the generated
// file.
std::string redisCache(const NginxSingleMainConf& site) {
  if (site.NginxCachesDir == 1) {
    return "#\tNginxredisCache() Cache on disk is active, aborting redis-cache";
  }
  if (site.Cgicache == 0) return "#\tNginxredisCache() Cache is not enabled";
  // $key must be set before $escaped_key is made from it. The store call needs the escaped form
  // because the key holds the request URI, whose "&" would otherwise cut the query argument short.
  return Join({
      "\tset $skip_cache 0;",
      fmt::format("\tset $key \"nginxcache{}$request_method$request_uri\";", site.ID),
      "\tset_escape_uri $escaped_key $key;",
      "\tsrcache_fetch_skip $skip_cache;",
      "\tsrcache_store_skip $skip_cache;",
      "\tsrcache_response_cache_control off;",
      "\tsrcache_store_statuses 200 201 206 304 308;",
      "\tmore_set_headers 'X-Cache-Fetch-Status $srcache_fetch_status';",
      "\tmore_set_headers 'X-Cache-Store-Status $srcache_store_status';",
      "\tsrcache_fetch GET /redis-fetch $key;",
      "\tsrcache_store PUT /redis-store key=$escaped_key;",
  });
}

// A rate of zero or below means no limit and gives an empty string.
std::string downloadUploadRate(const NginxSingleMainConf& site) {
  if (site.Proxy_download_rate <= 0) return {};
  return fmt::format(
      "#\t Download rate limited to {} bytes per second can be driven by X-Accel-Limit-Rate\n"
      "\tlimit_rate {};",
      site.Proxy_download_rate, site.Proxy_download_rate * 1024);
}

// The stored value is checked before the variables are added, so a "$" typed in the console is
// refused while $dynaPrefix and $dynaExt stay. A refused value gives an empty string, and
// headerHost then falls back to its default Host lines.
std::string dynamicDestinationVars(const NginxSingleMainConf& site) {
  std::string dst = site.FSDynamicsDst;
  if (auto ok = futils::CheckNginxValue(dst); !ok) {
    rplog::Warn("{} FSDynamicsDst left out: {}", futils::GetCalleRuntime(), ok.error().text());
    return {};
  }
  if (site.FSDynamicsExt == 1) {
    static const re2::RE2 after_dot("\\.(.*?)$");
    std::string ext;
    re2::RE2::PartialMatch(dst, after_dot, &ext);
    // With no dot, or a single character after it, there is no suffix to swap, so one is appended:
    // a.b becomes a.b.$dynaExt.
    if (ext.size() < 2) {
      dst = fmt::format("{}.{}", dst, "$dynaExt");
    } else {
      const std::string from = "." + ext;
      std::string out;
      std::size_t pos = 0;
      for (auto hit = dst.find(from); hit != std::string::npos; hit = dst.find(from, pos)) {
        out.append(dst, pos, hit - pos).append(".$dynaExt");
        pos = hit + from.size();
      }
      out.append(dst, pos);
      dst = std::move(out);
    }
  }
  return fmt::format("$dynaPrefix.{}", dst);
}

// Tries a configured or dynamic host of more than two characters first; when there is none, or it
// is refused, the $host lines at the end apply.
std::string headerHost(const NginxSingleMainConf& site) {
  if (site.Type == NginxStructs::kDohSite || site.Type == NginxStructs::kPhpSite) return {};
  std::string host = futils::ToolCleanUri(site.HostHeader);
  const bool dynamic = site.ForwardServersDynamics == 1;
  if (dynamic) host = dynamicDestinationVars(site);
  std::vector<std::string> lines;
  if (host.size() > 2) {
    // Host and both redirect prefixes must be quotable before one of them is used, so the three
    // directives appear together or not at all. A refusal leaves its comment lines above the
    // defaults. Variables are allowed only for a dynamic host, where dynamicDestinationVars has
    // put them in.
    auto quoted = NginxValue(lines, "HostHeader", host, dynamic);
    auto http = NginxValue(lines, "HostHeader", "http://" + host + "/", dynamic);
    auto https = NginxValue(lines, "HostHeader", "https://" + host + "/", dynamic);
    if (quoted && http && https) {
      return Join({fmt::format("\tproxy_set_header Host {};", *quoted),
                   fmt::format("\tproxy_redirect {} /;", *http),
                   fmt::format("\tproxy_redirect {} /;", *https)});
    }
  }
  if (site.EnableBrenikacloudCapabilites == 1) {
    lines.emplace_back("\tproxy_set_header Host $host:$server_port;");
    lines.emplace_back("\tproxy_redirect off;");
  } else {
    lines.emplace_back("\tproxy_set_header Host $host;");
    lines.emplace_back("\tproxy_redirect default;");
  }
  return Join(lines);
}

}  // namespace internal

nginxsites::ContextText SetHeaders(bool force, const NginxSingleMainConf& site) {
  if (!force && (site.BackendsMustSplitted || site.ForwardServersDynamics == 1)) return {};
  nginxsites::ContextText text;
  std::vector<std::string> lines;
  // Moves the pending lines into `text` and empties the vector, so no line is added twice. It
  // returns a copy of the text so far, which the early returns hand to the caller.
  const auto take = [&text, &lines] {
    for (auto& line : lines) text.Add(std::move(line));
    lines.clear();
    return text;
  };
  const std::string ssl_name = Lower(futils::Trim(site.ProxySslName));
  if (site.ProxySslServerName == 1 && ssl_name.size() > 2) {
    // A name that cannot be quoted drops both directives; proxy_ssl_server_name alone would make
    // nginx send the proxy_pass host instead.
    if (auto name = NginxValue(lines, "proxy_ssl_name", ssl_name)) {
      lines.emplace_back("\tproxy_ssl_server_name on;");
      lines.push_back(fmt::format("\tproxy_ssl_name {};", *name));
    }
  }
  lines.push_back(internal::resolvers(site));
  // The cookie check goes straight into `text`, so the TLS and resolver lines must be flushed
  // first to stay ahead of it.
  take();
  if (auto cookie = internal::cookieCheck(site)) {
    text.Add(std::move(*cookie));
  } else {
    // Holds the check's place with a blank line, as the other makers do when they have nothing to
    // say.
    text.Add(std::string());
  }
  lines.push_back(sitehooks::HeadersDirectives(site));
  lines.push_back(internal::redisCache(site));
  if (site.Type == NginxStructs::kStaticSite) return take();

  std::string version = site.Proxy_http_version;
  // Both types are fixed at 1.1; a stored "1.0" is ignored for them.
  if (site.Type == NginxStructs::kDohSite || site.Type == NginxStructs::kMattermostSite)
    version = "1.1";
  if (site.Type == NginxStructs::kMattermostSite) {
    lines.emplace_back("\tproxy_set_header X-Frame-Options SAMEORIGIN;");
    lines.emplace_back("\tproxy_read_timeout 600s;");
    lines.push_back(fmt::format("\tproxy_buffer_size {}k;", 16));
    lines.push_back(fmt::format("\tproxy_buffers {} {}k;", 256, 16));
  }
  lines.push_back(internal::downloadUploadRate(site));
  lines.push_back(internal::headerHost(site));
  if (auto v = NginxValue(lines, "proxy_http_version", version)) {
    lines.push_back(fmt::format("\tproxy_http_version {};", *v));
  }
  // An empty value makes nginx omit the header, so no "close" reaches the backend and the
  // connection can stay open.
  lines.emplace_back("\tproxy_set_header Connection \"\";");
  if (site.Type == NginxStructs::kDohSite) return take();

  if (site.WebSocketsSupport == 1) {
    lines.emplace_back("\tproxy_set_header Upgrade $http_upgrade;");
    lines.emplace_back("\tproxy_set_header Connection $connection_upgrade;");
  }
  lines.emplace_back("\tproxy_set_header X-Real-IP $remote_addr;");
  lines.emplace_back("\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;");
  lines.emplace_back("\tproxy_set_header X-Forwarded-Proto $scheme;");
  if (site.EnableBrenikacloudCapabilites == 1) {
    lines.emplace_back("\tproxy_set_header X-Forwarded-Host $host:$server_port;");
    lines.emplace_back("\tproxy_set_header X-Forwarded-Port $server_port;");
  }
  // Without this header backends answer uncompressed; Build's sub_filter lines cannot match text
  // inside a compressed body.
  lines.emplace_back("\tproxy_set_header Accept-Encoding \"\";");
  const std::size_t count = site.Backends ? site.Backends->size() : 0;
  lines.push_back(fmt::format("#\tBackends:{} {}", count, futils::GetCalleRuntime()));
  bool proxy_protocol = false;
  if (site.Backends) {
    // One backend with Proxyproto 1 is enough, as the header line applies to the whole location.
    for (const auto& b : *site.Backends) proxy_protocol = proxy_protocol || b.Proxyproto == 1;
  }
  if (proxy_protocol) lines.emplace_back("\tproxy_set_header Proxy-Protocol $remote_addr;");
  if (site.BackendsCountOfSSL > 0) {
    lines.emplace_back("\tproxy_set_header X-Forwarded-Proto https;");
    if (site.DisableInsecure != 1) {
      lines.emplace_back("\tproxy_ssl_protocols TLSv1.2 TLSv1.3;");
      lines.emplace_back("\tproxy_ssl_ciphers DEFAULT;");
    }
  }
  return take();
}

nginxsites::ContextText Build(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  // Checked before anything else, so a site without loaded backends returns before botNetLua
  // touches its script on disk.
  if (!site.BackendsLoaded) {
    rplog::Error("{}\tALERT: Backends was not loaded before this function!", tag);
    return fmt::format("#\t{} ALERT: Backends was not loaded before this function!", tag);
  }
  nginxsites::ContextText body;
  body.Add("#\t" + tag);
  if (site.FingerPrinting == 1) {
    body.Add(fmt::format(
        "\t\tsub_filter '</head>' '<script src=\"/fingerprint/query/{}\"></script></head>';",
        site.ID));
    body.Add(fmt::format(
        "\t\tsub_filter '</HEAD>' '<script src=\"/fingerprint/query/{}\"></script></HEAD>';",
        site.ID));
  }
  body.Add(botNetLua(site));
  body.Add(sitehooks::PerSiteExpertCacheInLocation(site));
  if (site.Type == NginxStructs::kStaticSite) {
    body.Add(fmt::format("#\t{} Type 9, no backed must be defined", tag));
  } else if (auto dispatch = ReverseProxyTools::Dispatch(site)) {
    body.Add(std::move(*dispatch));
  } else {
    body.Add(ReverseProxyTools::ProxyPass(site));
  }
  // Not forced, so split and dynamic sites get no header lines here, while a static site still
  // gets its cache lines.
  body.Add(SetHeaders(false, site));
  return body;
}

}  // namespace ConfiguratorProxyBlock
