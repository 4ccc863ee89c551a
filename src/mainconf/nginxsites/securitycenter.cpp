/*
 * Builds and installs the nginx front of the security center: port 80 redirects to https, and port
 * 443 ends TLS and passes requests through a cache to a local https service on port 8080.
 * SingleSecurityCenter() installs the default certificate and its key, then writes the text from
 * SecurityCenterConf() and loads the modules that text needs. Any failed step ends the run, so the
 * configuration is not written unless both files are in place. NginxService reaches it through a
 * hook.
 */
#include "mainconf/nginxsites/securitycenter.h"

#include <fmt/format.h>

#include <vector>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/modules.h"
#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/writer.h"
#include "tls/classcerts/selfsigned.h"

namespace nginxsites {

namespace {

// The console's Host header: the host name as one nginx token, or nginx's
// own $host when there is no usable name.
std::vector<std::string> HostHeaderLines(std::string_view fqdn, const std::string& tag) {
  // An empty name is how the caller reports a failed host name lookup. It has already logged that,
  // so no second warning is given here.
  if (fqdn.empty()) return {"\t\tproxy_set_header Host $host;"};
  if (auto ok = futils::CheckNginxValue(fqdn); !ok) {
    rplog::Warn("{} host name left out of the security-center Host header: {}", tag,
                ok.error().text());
    // The reason is also left as a comment in the configuration, and the fallback keeps the proxy
    // working with the name the client asked for.
    return {fmt::format("#\thost name left out: {}", ok.error().text()),
            "\t\tproxy_set_header Host $host;"};
  }
  return {fmt::format("\t\tproxy_set_header Host {};", futils::NginxQuote(fqdn))};
}

}  // namespace

// Only returns the text and writes no file. The tag made from `caller` goes into both server
// comments and into the warning about an unusable host name.
std::string SecurityCenterConf(std::string_view fqdn, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  // nginx refuses to load a configuration with a directive it does not know, so the line is
  // written only where ModSecurity can be on; otherwise its place holds an empty string.
  const std::string waf_off = nginxtools::ModSecurityCanBeOn(
                                  nginxtools::ConfigureArguments().contains("ngx_http_modsecurity"))
                                  ? "\tmodsecurity off;"
                                  : "";
  // Entries are configuration lines in their final order. The cache directives stand at server
  // level and are inherited by `location /`. Because the backend's caching headers are ignored, a
  // 200 answer is kept for 4320 minutes, which is three days, whatever the backend asks for. The
  // cache zone `maincache` is not defined in this text, so the main configuration must provide it.
  std::vector<std::string> f{
      "upstream backendsSecurityCenter {",
      "\tzone backendsSecurityCenter 64k;",
      "\tserver 127.0.0.1:8080;",
      "}",
      "",
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      "\tset $proxy_upstream_name \"security-center\";",
      "\tlisten 0.0.0.0:80;",
      "\tserver_name _;",
      "",
      waf_off,
      "\treturn 301 https://$host$request_uri;",
      "}",
      "",
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      "\tset $proxy_upstream_name \"security-center\";",
      "\tlisten 0.0.0.0:443 ssl;",
      "\tserver_name _;",
      waf_off,
      fmt::format("\tssl_certificate \"{}\";", futils::Root(kSecurityCenterPem)),
      fmt::format("\tssl_certificate_key \"{}\";", futils::Root(kSecurityCenterKey)),
      "\tssl_session_cache shared:SSL:50m;",
      "\tssl_session_timeout  5m;",
      "\tssl_protocols  TLSv1.2 TLSv1.3;",
      "\tssl_ciphers "
      "'ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
      "ECDHE-RSA-AES128-SHA256';",
      "\tssl_prefer_server_ciphers off;",
      "\tssl_buffer_size 16k;",
      "\tlocation /loadlimit19 {",
      "\t\treturn 503;",
      "\t}",
      "",
      "",
      "\tproxy_buffering off;",
      "\tproxy_cache maincache;",
      "\tproxy_cache_key \"service19,$request_method,$request_uri\";",
      "\tproxy_cache_valid 200 4320m;",
      "\tproxy_hide_header Cache-Control;",
      "\tadd_header Cache-Control \"public, max-age=319200\";",
      "\tproxy_hide_header ETag;",
      "\tproxy_hide_header Last-Modified;",
      // GET only, and no answer that sets a cookie: a cached login would hand
      // one visitor's session to the next.
      "\tproxy_cache_methods GET;",
      "\tproxy_cache_revalidate off;",
      "\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 http_503 "
      "http_504;",
      "\tproxy_cache_lock on;",
      "\tproxy_ignore_headers \"Cache-Control\";",
      "\tproxy_ignore_headers Expires;",
      "\tproxy_ignore_headers Vary;",
      "\tproxy_ignore_headers X-Accel-Expires;",
      "\tetag off;",
      "\tadd_header X-Content-Type-Options nosniff;",
      "\tgzip off;",
      "",
      "\tlocation / {",
      "\t\tsub_filter_once off;",
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;",
      "\t\tproxy_pass https://backendsSecurityCenter;",
  };
  // The Host lines depend on the machine, so they are added separately, between proxy_pass and the
  // fixed headers and still inside `location /`.
  for (auto& line : HostHeaderLines(fqdn, tag)) f.push_back(std::move(line));
  // An empty value makes nginx leave the header out. Without Accept-Encoding the backend sends
  // plain bodies, which the sub_filter module needs because it cannot work on compressed ones.
  for (const char* line : {
           "\t\tproxy_http_version 1.0;",
           "\t\tproxy_set_header Connection \"\";",
           "\t\tproxy_set_header X-Real-IP $remote_addr;",
           "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
           "\t\tproxy_set_header X-Forwarded-Proto $scheme;",
           "\t\tproxy_set_header Accept-Encoding \"\";",
           "\t\t",
           "\t}",
           "",
           "}",
       }) {
    f.emplace_back(line);
  }
  return JoinEntries(f);
}

void SingleSecurityCenter() {
  const std::string tag = futils::GetCalleRuntime();
  const classcerts::CertificateRecord cert = classcerts::GetDefaultCertificate();
  // A lookup without an error can still return an empty certificate or key, so all three
  // conditions are checked before any file is touched.
  if (cert.Error || cert.CertificateData.empty() || cert.PrivateKeyData.empty()) {
    // Empty certificate files would stop nginx from loading at all: the
    // front keeps what it had (or stays absent) until a certificate exists.
    rplog::Error("{} security-center: no default certificate for [{}]: {}", tag, cert.CommonName,
                 cert.Error ? cert.Error->text() : std::string("empty certificate or key"));
    return;
  }
  futils::CreateDir(futils::Root("/etc/nginx/ssl"));
  // The certificate is public and may be read by everyone, unlike the key that follows.
  if (auto r = futils::ReplaceFile(futils::Root(kSecurityCenterPem), cert.CertificateData, 0644);
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  // Created 0600 before the first byte: the key is never readable by others.
  if (auto r = futils::ReplaceFile(futils::Root(kSecurityCenterKey), cert.PrivateKeyData, 0600);
      !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  auto fqdn = futils::GetHostnameFqdn();
  // A missing host name does not stop the installation: the empty string makes
  // SecurityCenterConf() fall back to `$host`.
  const std::string name = fqdn ? *fqdn : std::string();
  if (!fqdn) rplog::Warn("{} {}", tag, fqdn.error().text());
  futils::CreateDir(futils::Root("/etc/nginx/reverse.d"));
  const std::string text = SecurityCenterConf(name);
  // The configuration comes last because it names the certificate and key files, and nginx would
  // fail to load it without them.
  if (auto r = futils::ReplaceFile(futils::Root(kSecurityCenterConf), text); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  // Written outside the site writer: the front loads its own modules.
  (void)GlobalConfigs::LoadModules(false, nginxtools::ModulesUsedBy(text));
}

// Only stores the function in the hook; no file is written until NginxService calls it.
void RegisterSecurityCenterHook() { NginxService::SingleSecurityCenter.Set(&SingleSecurityCenter); }

}  // namespace nginxsites
