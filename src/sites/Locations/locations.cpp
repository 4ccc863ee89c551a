/*
 * Writes the nginx location blocks of a site from its directory records. Build picks the path by
 * site type, then passes one vector of lines through Directory for each record and joins it into
 * the final text. Directory gets its opening line from locationBuildPath and its redirect from
 * parseRedirect, and adds the text substitutions when the location is proxied. Entered values are
 * checked and quoted before they become directives; a refused value turns into a "#" comment plus
 * a log warning, so one bad entry does not stop the rest of the configuration. The order of the
 * pushed lines is the order nginx reads them.
 */
#include "sites/Locations/Locations.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Locations/internal.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "storage/ipclass/ipclass.h"

namespace Locations {

namespace {

const re2::RE2& HttpUrl() {
  static const re2::RE2 re("^(http|https)://");
  return re;
}

// A value the checks refused: the comment that takes its place, and the
// warning that says so.
std::string LeftOut(std::string_view what, std::string_view value, const futils::Error& why,
                    std::int64_t site, std::int64_t directory, const std::string& tag) {
  // The refused value goes to the log alone, made fit for one line; the returned comment names
  // just the kind of value and the reason.
  rplog::Warn("{} site {} directory {}: {} [{}] left out: {}", tag, site, directory, what,
              futils::CommentSafe(value), why.text());
  return fmt::format("#\t\t{} {} left out: {}", tag, what, why.text());
}

// nginx reads the regex marks of a directory text as a regular expression.
bool HasRegexMarks(std::string_view t) {
  // "^", "$" or a lone "*" do not count, so "/a.php$" stays a plain path while "/a.*" and "/(a|b)"
  // are expressions.
  return t.find_first_of("()|[]?") != std::string_view::npos ||
         t.find(".*") != std::string_view::npos;
}

// An allow/deny item: an address, a CIDR network, or "*" for all.
futils::Result<std::string> AccessItem(std::string_view item) {
  if (item == "*") return std::string("all");
  if (!ipclass::IsValidIpOrCDIR(item)) return futils::Fail("not an address or network");
  return std::string(item);
}

// Prepares text for a single-quoted nginx string: a backslash or quote gets a backslash in front,
// so "it's" becomes "it\'s" and cannot close the string early. Line breaks are dropped, which
// joins the lines of a multi-line pattern.
std::string SubFilterText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// One decoded substitution rule. It starts disabled, so a row that is not a map is still counted
// but writes no directive.
struct Rule {
  bool enabled = false;
  std::string description;
  std::string pattern;
  std::string replace;
};

// A missing key and an empty value look the same to the caller.
std::string Field(const futils::PhpValue::Map& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : futils::PhpValueText(it->second);
}

// Writes a complete nested location: the caller's opening line must end with "{", and the closing
// brace is added here. Zero or negative hours write nothing at all. With 24 hours the result is
// "expires 24h" and max-age=86400.
void BrowserCache(std::vector<std::string>& out, std::int64_t hours, const char* opening) {
  if (hours <= 0) return;
  out.emplace_back(opening);
  out.push_back(fmt::format("\t\texpires {}h;", hours));
  out.push_back(fmt::format("\t\tadd_header Cache-Control \"public, max-age={}\";", hours * 3600));
  out.emplace_back("\t\tadd_header Last-Modified $date_gmt;");
  out.emplace_back("\t\tadd_header ETag $request_id;");
  out.emplace_back("\t}");
}

// Appends directives to a location that Directory has already opened and will close. Call it with
// minutes above zero.
void ProxyCache(std::vector<std::string>& out, const NginxSingleMainConf& record,
                const NginxStructs::NginxDirectories& dir, std::int64_t minutes,
                const std::string& tag) {
  out.push_back(
      fmt::format("#\t\t{} Cachetime:{} minutes Cache Arguments:{};", tag, minutes, dir.Cacheargs));
  out.emplace_back("\t\tproxy_cache maincache;");
  out.emplace_back("\t\tproxy_buffering on;");
  out.emplace_back("\t\tproxy_cache_bypass 0;");
  // Nothing meant for one client goes into the shared zone (the maps are in
  // the zone's file, caches.conf).
  out.emplace_back("\t\tproxy_cache_bypass $cache_private_request;");
  // nginx skips storing when one of these is neither empty nor "0"; the last is filled as soon as
  // the backend sends Set-Cookie.
  out.emplace_back(
      "\t\tproxy_no_cache $cache_private_request $cache_private_answer $upstream_http_set_cookie;");
  // All sites share one cache zone, so the record and directory IDs keep equal URIs of different
  // sites apart: record 7, directory 3 gives a key starting "service7,dir3,GET,".
  out.push_back(fmt::format("\t\tproxy_cache_key \"service{},dir{},$request_method,{}\";",
                            record.ID, dir.ID,
                            dir.Cacheargs == 1 ? "$request_uri?$args" : "$request_uri"));
  out.push_back(fmt::format("\t\tproxy_cache_valid 200 {}m;", minutes));
  // Hides the backend's header so that the client does not receive it next to the one added below.
  out.emplace_back("\t\tproxy_hide_header Cache-Control;");
  out.push_back(
      fmt::format("\t\tadd_header Cache-Control \"public, max-age={}\";", minutes * 60 + 60000));
  out.emplace_back("\t\tproxy_hide_header ETag;");
  out.emplace_back("\t\tproxy_hide_header Last-Modified;");
  // GET only, and no answer that sets a cookie: a cached login would hand
  // one visitor's session to the next.
  out.emplace_back("\t\tproxy_cache_methods GET;");
  out.emplace_back("\t\tadd_header X-Cache-Status $upstream_cache_status;");
  out.push_back(fmt::format("\t\tadd_header X-Cache-Enable-As {}mn;", minutes));
  out.emplace_back("\t\tproxy_cache_revalidate off;");
  out.emplace_back(
      "\t\tproxy_cache_use_stale error timeout invalid_header updating http_500 http_502 "
      "http_503 http_504;");
  out.emplace_back("\t\tproxy_cache_lock on;");
  // Without these, the backend's own caching headers would take precedence over the
  // proxy_cache_valid time set above. Set-Cookie is deliberately absent from the list: ignoring it
  // would switch off nginx's built-in refusal to store such answers.
  out.emplace_back("\t\tproxy_ignore_headers \"Cache-Control\";");
  out.emplace_back("\t\tproxy_ignore_headers Expires;");
  out.emplace_back("\t\tproxy_ignore_headers Vary;");
  out.emplace_back("\t\tproxy_ignore_headers X-Accel-Expires;");
  if (record.DisableHideHeadersDefault == 1) {
    out.emplace_back("\t\tadd_header X-Cache-Status $upstream_cache_status;");
  }
  out.emplace_back("\t\tetag off;");
}

using futils::Join;

// Appends one whole location block, or just a comment when the path is refused. Once the opening
// line is pushed there must be no early return, as the closing brace comes last.
void Directory(std::vector<std::string>& out, const NginxSingleMainConf& record,
               const NginxStructs::NginxDirectories& dir, const std::string& tag) {
  // Not const, because operator[] inserts an empty string for a missing key. Options that do not
  // decode therefore act like options that were not set.
  std::map<std::string, std::string> options = internal::DirectoryOptions(dir.Options);
  const bool optional_certs =
      record.EnableClientCertificate == 1 && record.OptionalClientCertificate == 1;
  // The directory's own certificate demand counts only where the site makes certificates optional.
  const std::int64_t sslclient = optional_certs ? futils::StrToInt(options["sslclient"]) : 0;
  // A site without a cache directory gets no proxy cache, whatever the directory's Cachetime says.
  const std::int64_t minutes = record.NginxCachesDir == 0 ? 0 : dir.Cachetime;

  // One option holds two things. A value of three or more characters that is not an http(s) URL,
  // such as "/srv/files", is taken as an alias and removed from redirect, so parseRedirect below
  // sees it as no redirect.
  std::string redirect = options["REDIRECT_HTTP"];
  std::string alias;
  if (redirect.size() >= 3 && !re2::RE2::PartialMatch(redirect, HttpUrl())) {
    alias = redirect;
    redirect.clear();
    options["REDIRECT_HTTP"].clear();
  }

  auto opening = locationBuildPath(dir.Directory);
  if (!opening) {
    // Without its path the directory has no location to live in.
    out.emplace_back();
    out.push_back(LeftOut("directory", dir.Directory, opening.error(), record.ID, dir.ID, tag));
    return;
  }
  static const re2::RE2 exact("location\\s+=");
  const bool exact_match = re2::RE2::PartialMatch(*opening, exact);

  std::string redirect_line;
  std::string redirect_note;
  // At most one of the two strings gets filled. A refused redirect leaves redirect_line empty, so
  // the location still goes on to the alias or proxy choice.
  if (auto parsed = parseRedirect(dir.Directory, redirect); parsed) {
    redirect_line = std::move(*parsed);
  } else {
    redirect_note = LeftOut("redirect", redirect, parsed.error(), record.ID, dir.ID, tag);
  }

  out.emplace_back();
  out.push_back(*opening);
  out.push_back(fmt::format("#\t\tCache Time in minutes={}mn {}", minutes, tag));
  // "off" replaces all matches in an answer, not just the first. text/html needs no mention in the
  // types, as nginx always filters it.
  out.emplace_back("\t\tsub_filter_once off;");
  out.emplace_back(
      "\t\tsub_filter_types text/xml text/css text/javascript application/x-javascript "
      "application/json;");
  // redirect is printed after the alias was split off, so an alias shows here as an empty
  // redirect.
  out.push_back(fmt::format(
      "#\t\tDirectoryID:{}:{} (redirect={},sslclient={}:sslclientchk={},wafwhite={})", record.ID,
      dir.ID, futils::CommentSafe(redirect), sslclient, optional_certs, dir.Wafwhite));
  // The directive is written only if the module can be on, since nginx refuses to load a
  // configuration with a directive it does not know.
  if (dir.Wafwhite == 1 && record.EnableModSecurity == 1 &&
      nginxtools::ModSecurityCanBeOn(record.ModuleModSecurity))
    out.emplace_back("\t\tmodsecurity off;");
  // With optional certificates nginx lets a client without one through, so the location must test
  // the result itself. 496 is nginx's own code for a missing client certificate.
  if (sslclient == 1) {
    out.emplace_back("\t\tif ($ssl_client_verify != SUCCESS) {");
    out.emplace_back("\t\t\treturn 496;");
    out.emplace_back("\t\t\tbreak;");
    out.emplace_back("\t\t}");
  }
  const char* verb = dir.Deny == 1 ? "allow" : "deny";
  if (dir.SubItems) {
    for (const std::string& item : *dir.SubItems) {
      if (auto checked = AccessItem(item); checked) {
        out.push_back(fmt::format("\t\t{} {};", verb, *checked));
      } else {
        out.push_back(
            LeftOut(fmt::format("{} item", verb), item, checked.error(), record.ID, dir.ID, tag));
      }
    }
  }
  out.emplace_back(dir.Deny == 1 ? "\t\tdeny all;" : "\t\tallow all;");
  // nginx does not accept a location nested inside an exact ("=") one, and BrowserCache writes
  // nested locations.
  if (!exact_match) {
    BrowserCache(out, dir.Bcacheimages,
                 "\tlocation ~* \\.(jpg|jpeg|png|gif|bmp|webp|apng|ico|tiff|svg|eps|avif|jp2|jxl|"
                 "heic|pcx|tga|xcf)$ {");
    BrowserCache(out, dir.Bcachehtml,
                 "\tlocation ~* \\.(html|htm|css|js|json|xml|txt|md|yaml|yml|map)$ {");
    BrowserCache(out, dir.Bcachebinaries,
                 "\tlocation ~* \\.(iso|exe|zip|gz|rar|doc|pdf|docx|ppt|pptx|xls|xlsx|odt|ods|"
                 "odp|rtf|txt|csv|tsv|md|csv|epub|mobi)$ {");
  }
  if (minutes > 0) ProxyCache(out, record, dir, minutes, tag);
  if (!redirect_note.empty()) out.push_back(redirect_note);

  // The block ends in one of three ways: redirect, alias or proxy. backend turns false only once
  // one of the first two is really written, so a refused alias still leaves a working proxy.
  bool backend = true;
  if (redirect_line.size() >= 3) {
    out.push_back(redirect_line);
    backend = false;
  } else if (!alias.empty() && alias.front() == '/') {
    // Checked without the pattern flag, because nginx expands variables in an alias and "$" must
    // not get in.
    if (auto checked = futils::CheckNginxValue(alias); checked) {
      out.push_back(fmt::format("alias {};", futils::NginxQuote(alias)));
      backend = false;
    } else {
      out.push_back(LeftOut("alias", alias, checked.error(), record.ID, dir.ID, tag));
    }
  }
  if (backend) {
    const DirectoryProxy proxy = NginxDirectoriesProxy(dir.ID, record);
    out.push_back(fmt::format("#\t\tDirectories proxy = {} bytes lenght", proxy.text.size()));
    // Substitutions are written for proxied locations only; a redirect or alias gets none.
    out.push_back(directoriesSubfilters(dir.Subfilters));
    // A directory with no proxy of its own takes the site's root-directives file; proxy.text is
    // added in both cases.
    if (!proxy.found) {
      out.push_back(
          fmt::format("\t\tinclude {}/root-directives/{}.conf;", record.BasePath, record.ID));
    }
    out.push_back(proxy.text);
  }
  out.emplace_back("\t}");
}

}  // namespace

// Two site types never reach the directory list: Mattermost gets a fixed block and DoH an empty
// string. A null or empty list gives a comment line, not empty text.
std::string Build(const NginxSingleMainConf& record) {
  if (record.Type == NginxStructs::kMattermostSite) return mattermost(record);
  if (record.Type == NginxStructs::kDohSite) return {};
  const std::string tag = futils::GetCalleRuntime();
  rplog::Debug("{} For serviceid:{}", tag, record.ID);
  if (!record.Directories || record.Directories->empty()) {
    return fmt::format("#\t{} No directory defined", tag);
  }
  std::vector<std::string> out;
  for (const auto& dir : *record.Directories) Directory(out, record, dir, tag);
  return Join(out);
}

// Only the ID varies; it selects the upstream "backends<ID>", which must be defined under that
// name. Doubled braces are fmt's escape for a single one. The Upgrade and Connection headers are
// set by hand because nginx does not pass them on, and a WebSocket handshake fails without them.
std::string mattermost(const NginxSingleMainConf& record) {
  return fmt::format(
      "\tlocation ~ /api/v[0-9]+/(users/)?websocket$ {{\n"
      "\t\tproxy_set_header Upgrade $http_upgrade;\n"
      "\t\tproxy_set_header Connection \"upgrade\";\n"
      "\t\tclient_max_body_size 50M;\n"
      "\t\tproxy_set_header Host $host;\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n"
      "\t\tproxy_set_header X-Frame-Options SAMEORIGIN;\n"
      "\t\tproxy_buffers 256 16k;\n"
      "\t\tproxy_buffer_size 16k;\n"
      "\t\tclient_body_timeout 60s;\n"
      "\t\tsend_timeout 300s;\n"
      "\t\tlingering_timeout 5s;\n"
      "\t\tproxy_connect_timeout 90s;\n"
      "\t\tproxy_send_timeout 300s;\n"
      "\t\tproxy_read_timeout 90s;\n"
      "\t\tproxy_http_version 1.1;\n"
      "\t\tproxy_pass http://backends{};\n"
      "\t}}",
      record.ID);
}

// Chooses among three kinds of location: "~ ..." keeps its own modifier, text with regex marks
// gets "~", and the rest is a path. So "blog" becomes a prefix location for /blog, "/a.php" an
// exact one and "/(a|b)" an expression.
futils::Result<std::string> locationBuildPath(std::string_view directory) {
  // A location path is no variable text: "$" is the regex anchor.
  if (auto checked = futils::CheckNginxValue(directory, true); !checked) return checked.error();
  // Must come before the regex-mark test, or "~* (a|b)" would be given a second "~".
  if (!directory.empty() && directory.front() == '~') {
    // Entered with its own modifier ("~", "~*"); only the expression after
    // it may need quoting.
    std::size_t mod = directory.size() > 1 && directory[1] == '*' ? 2 : 1;
    // For "~* \.php$" mod is 2 and start is 3, so the expression is "\.php$". PatternToken leaves
    // it alone and the text is written as entered; an expression that needs quotes is rebuilt with
    // its modifier and one blank.
    std::size_t start = directory.find_first_not_of(" \t", mod);
    if (start == std::string_view::npos) return fmt::format("\tlocation {} {{", directory);
    std::string_view expr = directory.substr(start);
    std::string token = internal::PatternToken(expr);
    if (token == expr) return fmt::format("\tlocation {} {{", directory);
    return fmt::format("\tlocation {} {} {{", directory.substr(0, mod), token);
  }
  // No "/" is put in front here, since the text is an expression and not a path.
  if (HasRegexMarks(directory)) {
    return fmt::format("\tlocation ~ {} {{", internal::PatternToken(directory));
  }
  std::string path(directory);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // Only lowercase letters after the last dot make the location exact: "/a.php" does, "/a.mp3" and
  // "/a.PHP" stay prefixes. Directory looks for this "=" to decide on nested locations.
  static const re2::RE2 extension("\\.([a-z]+)$");
  const char* modifier = re2::RE2::PartialMatch(path, extension) ? " =" : "";
  return fmt::format("\tlocation{} {} {{", modifier, internal::PatternToken(path));
}

futils::Result<std::string> parseRedirect(std::string_view directory, std::string_view value) {
  if (value.size() < 2) return std::string();
  // Pieces that nginx reads as variable text must hold no "$"; the regex
  // parts are patterns, where "$" is an anchor.
  auto target = [](std::string_view v) { return futils::CheckNginxValue(v); };
  auto pattern = [](std::string_view v) { return futils::CheckNginxValue(v, true); };

  static const re2::RE2 star("(.+?)/\\*$");
  std::string prefix;
  if (re2::RE2::PartialMatch(value, star, &prefix) && prefix.size() >= 2) {
    // The check has to run on the bare prefix: the "$request_uri" or "$1" appended afterwards is
    // meant as a variable and would be refused.
    if (auto ok = target(prefix); !ok) return ok.error();
    if (re2::RE2::PartialMatch(prefix, HttpUrl())) {
      return fmt::format("\t\treturn 302 {};", futils::NginxQuote(prefix + "/$request_uri"));
    }
    if (auto ok = pattern(directory); !ok) return ok.error();
    return fmt::format("\t\trewrite {} {} redirect;",
                       internal::PatternToken(fmt::format("^{}(.*)$", directory)),
                       futils::NginxQuote(prefix + "/$1"));
  }
  // Splits at the first "==": "/old==/new" rewrites "^/old" to "/new". If the left side has two
  // characters or fewer, the whole value is treated as a plain target.
  static const re2::RE2 pair("^(.+?)==(.+)");
  std::string from;
  std::string to;
  if (re2::RE2::PartialMatch(value, pair, &from, &to) && from.size() > 2) {
    if (auto ok = pattern(from); !ok) return ok.error();
    if (auto ok = target(to); !ok) return ok.error();
    return fmt::format("\t\trewrite {} {} redirect;", internal::PatternToken("^" + from),
                       futils::NginxQuote(to));
  }
  if (auto ok = target(value); !ok) return ok.error();
  // A plain URL sends each request to the same address, without the requested path.
  if (re2::RE2::PartialMatch(value, HttpUrl())) {
    return fmt::format("\t\treturn 302 {};", futils::NginxQuote(value));
  }
  if (auto ok = pattern(directory); !ok) return ok.error();
  return fmt::format("\t\trewrite {} {} redirect;",
                     internal::PatternToken("^" + std::string(directory)),
                     futils::NginxQuote(value));
}

// Unpacks base64, then PHP serialization, then a map of rule maps. When there is nothing to write
// or decoding fails, the result is a comment line, so the caller can push it without a test.
std::string directoriesSubfilters(std::string_view rules) {
  const std::string tag = futils::GetCalleRuntime();
  if (rules.size() < 5) return fmt::format("#\t\t{} No data", tag);
  const std::string text = internal::Base64Decode(rules).value_or(std::string());
  auto decoded = futils::PhpDecode(text);
  if (!decoded) {
    rplog::Error("{} Unable to deserialize Subfilters {}", tag, decoded.error().text());
    return "#\t\tdirectoriesSubfilters Unserialize failed";
  }
  // Rule numbers order the rules; keys that read as the same number keep one.
  std::map<std::int64_t, Rule> set;
  // A decoded value that is not a map leaves the set empty and ends in the "No row" comment.
  if (const auto* outer = decoded->AsMap()) {
    for (const auto& [key, value] : *outer) {
      Rule rule;
      if (const auto* inner = value.AsMap()) {
        const std::string enable = Field(*inner, "enable");
        rule.enabled = !enable.empty() && futils::StrToInt(enable) != 0;
        rule.description = Field(*inner, "description");
        rule.pattern = Field(*inner, "pattern");
        rule.replace = Field(*inner, "replace");
      }
      // emplace does not overwrite, so of two keys with the same number the first one read wins.
      set.emplace(futils::StrToInt(key), std::move(rule));
    }
  }
  if (set.empty()) return "#\t\tdirectoriesSubfilters(1523) No row";
  std::vector<std::string> out;
  // The count includes disabled rules and may exceed the number of sub_filter lines below.
  out.push_back(fmt::format("#\t\tdirectoriesSubfilters(1524) {} Rules", set.size()));
  for (const auto& [number, rule] : set) {
    if (!rule.enabled) continue;
    std::string description(futils::Trim(rule.description));
    // A line break would end the "#" comment and nginx would read the rest as directives.
    std::replace_if(
        description.begin(), description.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.push_back(fmt::format("#\t\tRule: {} Line 1534", futils::CommentSafe(description)));
    const std::string pattern = SubFilterText(rule.pattern);
    const std::string replace = SubFilterText(rule.replace);
    // Tested after SubFilterText, so a pattern made of line breaks alone counts as empty. An empty
    // replacement is allowed and simply deletes the matched text.
    futils::Result<> ok =
        pattern.empty() ? futils::Fail("empty pattern") : futils::CheckNginxValue(pattern, true);
    if (ok) ok = futils::CheckNginxValue(replace, true);
    if (!ok) {
      rplog::Warn("{} sub_filter rule {} [{}] left out: {}", tag, number,
                  futils::CommentSafe(rule.pattern), ok.error().text());
      out.push_back(
          fmt::format("#\t\t{} sub_filter rule {} left out: {}", tag, number, ok.error().text()));
      continue;
    }
    out.push_back(fmt::format("\t\tsub_filter '{}'  '{}';", pattern, replace));
  }
  return Join(out);
}

}  // namespace Locations
