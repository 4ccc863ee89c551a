/*
 * Writes the nginx front that publishes the local Elasticsearch port over HTTPS. Build reads the
 * settings, and either leaves a one-line comment as the file's content or fills a FrontInput and
 * has FrontText turn it into a server block. ServerNameLines filters the configured host names on
 * the way. Nothing here tests or reloads nginx, and failures are only logged or noted in the file,
 * since Build returns nothing.
 */
#include "mainconf/ElasticSearch/ElasticSearch.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace ElasticSearch {
namespace {

// The names that may stand in server_name, and a comment for each one that
// may not.
std::string ServerNameLines(std::string_view names, std::string_view tag) {
  if (names == "*") return "\tserver_name _;";
  std::vector<std::string_view> good;
  std::string comments;
  bool dropped = false;
  size_t start = 0;
  // The bound includes names.size() so that empty input still makes one harmless pass. For
  // "a.example b.example" (19 characters) the blanks are taken at 9 and 19, and start = 20 ends
  // the loop. Doubled blanks give empty names, which are skipped.
  while (start <= names.size()) {
    size_t blank = names.find(' ', start);
    if (blank == std::string_view::npos) blank = names.size();
    const std::string_view name = names.substr(start, blank - start);
    start = blank + 1;
    if (name.empty()) continue;
    // The name lands unquoted in a directive, where something like ";" would end it early, so it
    // must pass both checks.
    if (futils::IsNginxToken(name) && futils::CheckNginxValue(name)) {
      good.push_back(name);
      continue;
    }
    dropped = true;
    rplog::Warn("{} Elasticsearch front: server name [{}] is not a valid name, left out", tag,
                futils::CommentSafe(name));
    // CommentSafe matters here: a line break inside a refused name would otherwise end the comment
    // and turn the rest into a live directive.
    comments +=
        fmt::format("#\t{}: invalid server name left out: {}\n", tag, futils::CommentSafe(name));
  }
  // Also reached for empty input. The block then has no server_name line at all, because nginx
  // rejects that directive without a value.
  if (good.empty()) {
    return comments + fmt::format("#\t{}: no valid server name", tag);
  }
  // With nothing dropped the setting is copied as typed, doubled blanks included. After a drop the
  // good names are joined again with single blanks: if "b;c" is refused, "a.example b;c d.example"
  // becomes "a.example d.example".
  if (!dropped) return fmt::format("{}\tserver_name {};", comments, names);
  std::string joined;
  for (std::string_view n : good) {
    if (!joined.empty()) joined += ' ';
    joined += n;
  }
  return fmt::format("{}\tserver_name {};", comments, joined);
}

}  // namespace

std::string FrontText(const FrontInput& in, std::string_view tag) {
  std::vector<std::string> l;
  l.push_back("");
  l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  l.push_back("server {");
  l.push_back(fmt::format("\tset $proxy_upstream_name \"{}-{}\";", "ElasticSearch", 0));
  // "ssl" on the listen line: without it the Basic-auth credentials of the
  // front would travel in clear on port 443.
  l.push_back("\tlisten 443 ssl;");
  l.push_back(ServerNameLines(in.server_name, tag));
  if (!in.dhparam.empty()) l.push_back(fmt::format("\tssl_dhparam {};", in.dhparam));
  l.push_back(in.certificate);
  // nginx refuses a configuration that declares the same shared zone with two sizes, so 50m has to
  // agree with any other server using the zone name SSL.
  l.push_back("\tssl_session_cache shared:SSL:50m;");
  l.push_back("\tssl_session_timeout  5m;");
  l.push_back(fmt::format("\tssl_protocols  {};", "TLSv1 TLSv1.1 TLSv1.2"));
  l.push_back(fmt::format("\tssl_ciphers '{}';", kCiphers));
  l.push_back("\tssl_buffer_size 16k;");
  l.push_back("    location / {");
  if (in.authenticate) {
    l.push_back("      auth_basic \"Restricted Access\";");
    l.push_back("      auth_basic_user_file " +
                futils::Root("/etc/nginx/ElasticSearch/htpasswd.users") + ";");
  }
  // nginx talks to a backend with "Connection: close" unless told otherwise, hence the header.
  // Setting headers in this location also stops it inheriting proxy_set_header lines from outer
  // levels.
  l.insert(l.end(), {"      proxy_pass http://127.0.0.1:9200;", "      proxy_redirect off;",
                     "      proxy_buffering off;", "      proxy_http_version 1.1;",
                     "      proxy_set_header Connection \"Keep-Alive\";",
                     "      proxy_set_header Proxy-Connection \"Keep-Alive\";", "    }", "}"});
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i > 0) out += '\n';
    out += l[i];
  }
  return out;
}

// Staging changes only where the file is written; the dhparam and password file paths point into
// /etc/nginx for both trees.
void Build(bool staging) {
  const std::string path = futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx") +
                           "/ElasticSearch/ElasticSearch.conf";
  const std::string tag = futils::GetCalleRuntime();
  // The directory is made by the main configuration writer, which puts its
  // placeholder there on a fresh tree.
  if (!futils::IsDirDirectory(path.substr(0, path.rfind('/')))) return;
  auto write = [&](std::string_view text) {
    if (auto r = futils::ReplaceFile(path, text); !r) rplog::Error("{} {}", tag, r.error().text());
  };
  if (sockets::GET_INFO_INT("EnableElasticSearch") == 0) {
    // The file is overwritten rather than left alone, so that a server block from an earlier build
    // disappears once the feature is off.
    write("#EnableElasticSearch = 0\n");
    rplog::Info("{} [DONE]", path);
    return;
  }
  if (sockets::GET_INFO_INT("ElasticsearchBehindReverse") == 0) {
    write("#ElasticsearchBehindReverse = 0\n");
    rplog::Info("{} [DONE]", path);
    return;
  }
  FrontInput in;
  in.server_name = sockets::GET_INFO_STR("ElasticSearchBehindHostname");
  if (in.server_name.empty()) in.server_name = futils::CurrentHostname();
  in.certificate = CertificateBuilder(sockets::GET_INFO_STR("ElasticSearchBehindCertificate"));
  // A "listen ... ssl" server without a certificate would make nginx reject the configuration, so
  // a comment takes the place of the block.
  if (in.certificate.empty()) {
    write("#Unable to Generate SSL certificate\n");
    return;
  }
  const std::string dhparam = futils::Root("/etc/nginx/certificates") + "/dhparam.pem";
  // ssl_dhparam naming a missing file would fail nginx's load; in.dhparam stays empty then and
  // FrontText omits the line.
  if (futils::FileExists(dhparam)) in.dhparam = dhparam;
  // Only the value 1 turns the password prompt on; any other number leaves the auth lines out.
  in.authenticate = sockets::GET_INFO_INT("ElasticsearchAuthenticate") == 1;
  const std::string text = FrontText(in, tag);
  rplog::Info("{} [DONE]", path);
  write(text);
}

}  // namespace ElasticSearch
