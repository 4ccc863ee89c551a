/*
 * Builds the local status server and the MIME type table as nginx text and puts each into its
 * file. The text builders depend only on their arguments and the constant tables, so equal input
 * gives equal text; the two writers choose the path and replace the file. For the status server,
 * defaultOne first collects three switches from the WAF hook, the nginx build arguments and the
 * settings, and these decide which optional directives appear. Write errors are only logged, as
 * neither writer returns a result.
 */
#include "mainconf/GlobalConfigs/statusserver.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"

namespace GlobalConfigs {
namespace {

using futils::Join;

// One fastcgi_param row of the WordPress status location: the name padded
// to 24 characters.
std::string FastcgiParam(std::string_view name, std::string_view value) {
  // Padding never shortens: "HTTPS" gets 19 blanks, but a name of 24 characters or more would
  // touch its value and nginx would read both as one word.
  return fmt::format("\t\tfastcgi_param   {:<24}{};", name, value);
}

// Appends one complete location, including its closing brace, so it has to be called while the
// server block is still open.
void AddWordpressStatus(std::vector<std::string>& l) {
  // nginx applies the first access rule that matches, so allow must stand before deny all or local
  // requests would be refused too.
  l.insert(l.end(), {
                        "\tlocation ~ ^/(fpm-wordpress-status|ping)$ {",
                        "\t\taccess_log   off;",
                        "\t\tallow 127.0.0.1;",
                        "\t\tdeny all;",
                        "\t\tset $path_info $fastcgi_path_info;",
                        "\t\tfastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;",
                        "\t\tfastcgi_pass unix:/run/wordpress-phpfpm.sock;",
                        "\t\tfastcgi_index index.php;",
                    });
  const std::pair<std::string_view, std::string_view> before[] = {
      {"HTTP_PROXY", "\"\""},
      {"QUERY_STRING", "$query_string"},
      {"REQUEST_METHOD", "$request_method"},
      {"CONTENT_TYPE", "$content_type"},
      {"CONTENT_LENGTH", "$content_length"},
      {"SCRIPT_FILENAME", "$document_root$fastcgi_script_name"},
      {"SCRIPT_NAME", "$fastcgi_script_name"},
      {"PATH_INFO", "$fastcgi_path_info"},
  };
  for (const auto& [n, v] : before) l.push_back(FastcgiParam(n, v));
  // Spaced with its own mix of blanks and tabs, which FastcgiParam cannot produce, so the row is
  // written out literally.
  l.push_back("\t\tfastcgi_param   PATH_TRANSLATED   \t  $document_root$fastcgi_path_info;");
  const std::pair<std::string_view, std::string_view> middle[] = {
      {"REQUEST_URI", "$request_uri"},     {"DOCUMENT_URI", "$document_uri"},
      {"DOCUMENT_ROOT", "$document_root"}, {"SERVER_PROTOCOL", "$server_protocol"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},    {"SERVER_SOFTWARE", "nginx/$nginx_version"},
      {"REMOTE_ADDR", "$remote_addr"},     {"REMOTE_PORT", "$remote_port"},
      {"SERVER_ADDR", "$server_addr"},     {"SERVER_PORT", "$server_port"},
      {"SERVER_NAME", "$server_name"},     {"HTTPS", "$https"},
  };
  for (const auto& [n, v] : middle) l.push_back(FastcgiParam(n, v));
  // PHP's CGI binary can be built to refuse requests without REDIRECT_STATUS, which is why a fixed
  // value is sent.
  l.push_back("\t\tfastcgi_param   REDIRECT_STATUS \t       200;");
  l.push_back(FastcgiParam("PATH_INFO", "$path_info"));
  l.push_back("\t}");
}

// An empty type marks a separator row. The views point at string literals, so they stay valid for
// the whole run.
struct MimeRow {
  std::string_view type;
  std::string_view extensions;
  bool tabs = false;  // a few rows have always been aligned with tabs
};

// Groups are separated by an empty row.
constexpr MimeRow kMimeRows[] = {
    {"text/html", "html htm shtml"},
    {"text/css", "css"},
    {"text/xml", "xml"},
    {"application/atom+xml", "atom"},
    {"application/rss+xml", "rss"},
    {},
    {"text/mathml", "mml"},
    {"text/plain", "txt"},
    {"text/plain", "version"},
    {"text/vnd.sun.j2me.app-descriptor", "jad"},
    {"text/vnd.wap.wml", "wml"},
    {"text/x-component", "htc"},
    {},
    {"image/gif", "gif"},
    {"image/jpeg", "jpeg jpg"},
    {"image/png", "png"},
    {"image/tiff", "tif tiff"},
    {"image/vnd.wap.wbmp", "wbmp"},
    {"image/x-icon", "ico"},
    {"image/x-jng", "jng"},
    {"image/x-ms-bmp", "bmp"},
    {"image/svg+xml", "svg svgz"},
    {"image/webp", "webp"},
    {},
    {"application/octet-stream", "ovf ova xva hdx", true},
    {"application/java-archive", "jar war ear"},
    {"application/mac-binhex40", "hqx"},
    {"application/msword", "doc"},
    {"application/pdf", "pdf"},
    {"application/x-tar", "tar", true},
    {"application/x-bzip2", "bz2", true},
    {"application/x-deb", "deb", true},
    {"application/x-javascript", "js", true},
    {"application/x-gzip", "gz", true},
    {"application/postscript", "ps eps ai"},
    {"application/rtf", "rtf"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-powerpoint", "ppt"},
    {"application/vnd.wap.wmlc", "wmlc"},
    {"application/vnd.google-earth.kml+xml", "kml"},
    {"application/vnd.google-earth.kmz", "kmz"},
    {"application/x-7z-compressed", "7z"},
    {"application/x-cocoa", "cco"},
    {"application/x-java-archive-diff", "jardiff"},
    {"application/x-java-jnlp-file", "jnlp"},
    {"application/x-makeself", "run"},
    {"application/x-perl", "pl pm"},
    {"application/x-pilot", "prc pdb"},
    {"application/x-rar-compressed", "rar"},
    {"application/x-redhat-package-manager", "rpm"},
    {"application/x-sea", "sea"},
    {"application/x-shockwave-flash", "swf"},
    {"application/x-stuffit", "sit"},
    {"application/x-tcl", "tcl tk"},
    {"application/x-x509-ca-cert", "der pem crt"},
    {"application/x-xpinstall", "xpi"},
    {"application/xhtml+xml", "xhtml"},
    {"application/zip", "zip"},
    {"application/x-gtar-compressed", "tgz", true},
    {},
    {"application/binary", "bin", true},
    {"application/octet-stream", "exe dll"},
    {"application/octet-stream", "dmg"},
    {"application/octet-stream", "eot"},
    {"application/octet-stream", "iso img"},
    {"application/octet-stream", "msi msp msm"},
    {},
    {"audio/midi", "mid midi kar"},
    {"audio/mpeg", "mp3"},
    {"audio/ogg", "ogg"},
    {"audio/x-m4a", "m4a"},
    {"audio/x-realaudio", "ra"},
    {},
    {"video/3gpp", "3gpp 3gp"},
    {"video/mp4", "mp4"},
    {"video/mpeg", "mpeg mpg"},
    {"video/quicktime", "mov"},
    {"video/webm", "webm"},
    {"video/x-flv", "flv"},
    {"video/x-m4v", "m4v"},
    {"video/x-mng", "mng"},
    {"video/x-ms-asf", "asx asf"},
    {"video/x-ms-wmv", "wmv"},
    {"video/x-msvideo", "avi"},
};

// Returns the row without a line break. A separator row gives empty text, which becomes a blank
// line once MimeTypesText adds its break.
std::string MimeRowText(const MimeRow& r) {
  if (r.type.empty()) return "";
  if (r.tabs) {
    // Tabs up to the tab stop after column 48 (the row's own leading tab is
    // column 0..8).
    std::string gap;
    // Column 8 is where the type starts after the leading tab. "application/x-tar" has 17
    // characters and ends at 25, so tabs move it to 32, 40 and 48: three of them.
    // "application/octet-stream" ends at 32 and needs two. The do loop guarantees at least one
    // tab, so type and extensions stay apart however long the type is.
    size_t col = 8 + r.type.size();
    do {
      gap += '\t';
      col = (col / 8 + 1) * 8;
    } while (col < 48);
    return fmt::format("\t{}{}{};", r.type, gap, r.extensions);
  }
  // The longest types in the table have 36 characters, which leaves two blanks. A type of 38 or
  // more would run into its extensions and needs a tabs row or a wider field.
  return fmt::format("\t{:<38}{};", r.type, r.extensions);
}

}  // namespace

// Lines are collected in file order and joined at the end. The optional parts only add lines, so
// the locations for stub status, traffic status and ACME challenges are present whatever the input
// says.
std::string StatusServerText(const StatusServerInput& in, std::string_view tag) {
  std::vector<std::string> l;
  l.push_back(fmt::format("#\t Server block --------------- [{}]", tag));
  l.push_back("server {");
  l.push_back("\tset $proxy_upstream_name \"default-0\";");
  // Stands at server level, so the locations below inherit it.
  if (in.waf) l.push_back("modsecurity off;");
  l.push_back("\tlisten 127.0.0.1:1842;");
  l.insert(l.end(), {"\tlocation /nginx_status/ {", "\t\tstub_status on;", "\t\taccess_log   off;",
                     "\t\tallow 127.0.0.1;", "\t\tdeny all;", "\t}"});
  l.insert(l.end(), {"\tlocation /internal-zelmar-status {", "\t\taccess_log off;"});
  // These directives belong to the traffic-status module, and nginx rejects a whole configuration
  // over one unknown directive. Without the module the location remains, holding just its log and
  // access rules.
  if (in.traffic_status) {
    l.insert(l.end(), {"\t\tvhost_traffic_status_display;",
                       "\t\tvhost_traffic_status_display_format json;"});
  }
  l.insert(l.end(), {"\t\tallow 127.0.0.1;", "\t\tdeny all;", "\t}", ""});
  // ^~ keeps nginx from trying regular-expression locations, such as the WordPress one, once this
  // prefix is the longest match. The slash that ends proxy_pass replaces the matched prefix, so
  // "/.well-known/acme-challenge/abc" reaches the local service as "/abc".
  l.insert(
      l.end(),
      {"\tlocation ^~ /.well-known/acme-challenge/ {", "\t\tdefault_type \"text/plain\";",
       "\t\tproxy_set_header Accept-Encoding \"\";", "\t\tproxy_set_header X-Real-IP $remote_addr;",
       "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;",
       "\t\tproxy_set_header X-Forwarded-Proto $scheme;", "\t\tproxy_set_header Host $http_host;",
       "\t\tproxy_pass http://127.0.0.1:2232/;", "\t}", ""});
  // Comes before the final brace, since a location is only valid inside the server block.
  if (in.wordpress) AddWordpressStatus(l);
  l.push_back("}");
  return Join(l);
}

void defaultOne(bool staging) {
  StatusServerInput in;
  in.waf = StatusServerWafActive();
  // Asks the nginx build itself, so the display directives are written only for a binary that
  // lists the module.
  in.traffic_status = nginxtools::ConfigureArguments().contains("nginx-module-vts");
  in.wordpress = sockets::GET_INFO_INT("EnableWordpressManagement") == 1;
  // Staging writes below the builder directory, so the file under /etc/nginx stays as it is during
  // a staged build.
  const std::string path = futils::Root(staging ? "/etc/nginx-temp/builder" : "/etc/nginx") +
                           "/conf.d/nginx_status.conf";
  // A failed write fails the build through its journal.
  if (auto r = futils::ReplaceFile(path, StatusServerText(in, futils::GetCalleRuntime())); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
    // Leaves before the [DONE] line, so that line appears only after the file was replaced.
    return;
  }
  rplog::Info("{} [DONE]", path);
}

// Keeps the order of kMimeRows, so a new type appears in the file exactly where its row is placed
// in the table.
std::string MimeTypesText() {
  std::string out = "\ntypes {\n";
  for (const MimeRow& r : kMimeRows) {
    out += MimeRowText(r);
    out += '\n';
  }
  out += "}\n";
  return out;
}

// Unlike defaultOne, this adds no root prefix and knows no staging flag: the caller selects the
// tree through base_dir.
void mimeTypes(const std::string& base_dir) {
  const std::string path = base_dir + "/mime.types";
  rplog::Debug("{} mimeTypes() {} [OK]", futils::GetCalleRuntime(), path);
  if (auto r = futils::ReplaceFile(path, MimeTypesText()); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

}  // namespace GlobalConfigs
