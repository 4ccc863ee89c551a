/*
 * Produces the include file that adds a site's marker headers and hides unwanted ones. Headers
 * prepares the directory, gathers the marker lines and appends the result of hideHeaders, then
 * returns name and text for the writer. hideHeaders decodes the stored rules, orders them by
 * number and turns them into comments and directives, with a set of handled names deciding which
 * defaults still follow. DisableHideHeadersDefault works in both: 1 adds the identifying lines, 0
 * adds the default hiding list. Bad input ends in a comment within the file instead of an error to
 * the caller.
 */
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"

namespace ConfiguratorFirstSection {
namespace {

// Listed in output order; hideHeaders compares the names in lower case. The size must match the
// list: with fewer names the rest would be null pointers, which Lower cannot take.
constexpr std::array<const char*, 11> kDefaultHidden = {"X-Host",
                                                        "X-Config-id",
                                                        "X-CDN",
                                                        "X-Cache-status",
                                                        "X-Powered-By",
                                                        "X-AspNet-Version",
                                                        "X-AspNetMvc-Version",
                                                        "X-Generator",
                                                        "Via",
                                                        "X-Runtime",
                                                        "X-Version"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because tolower is undefined for negative values, which a plain char above
  // 127 can have.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

using futils::Join;

// An HTTP header name that is also one plain nginx token.
bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u)) continue;
    // These are the punctuation characters HTTP allows in a header name, without "#", "$" and the
    // single quote, which have a meaning of their own in nginx configuration.
    if (std::string_view("!%&*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

using Fields = std::map<std::string, std::string>;

// A PHP array may decode as a map or as a list, so both are read; list positions become the keys
// "0", "1" and so on. Any other value gives no fields.
Fields RuleFields(const futils::PhpValue& value) {
  Fields f;
  if (const auto* m = value.AsMap()) {
    for (const auto& [k, v] : *m) f[k] = futils::PhpValueText(v);
  } else if (const auto* l = value.AsList()) {
    for (std::size_t i = 0; i < l->size(); ++i)
      f[std::to_string(i)] = futils::PhpValueText((*l)[i]);
  }
  return f;
}

std::string Field(const Fields& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? "" : it->second;
}

}  // namespace

std::string UpstreamNameTag(const NginxSingleMainConf& site) {
  // nginx would read a "$" in the name as a variable: such a name is left
  // out, and the tag keeps the site id that log ingestion needs.
  std::string name = site.Servicename;
  std::string comment;
  if (auto ok = futils::CheckNginxValue(name); !ok) {
    rplog::Warn("{} service name of site {} left out of the upstream tag: {}",
                futils::GetCalleRuntime(), site.ID, ok.error().text());
    comment = fmt::format("#\tservice name left out: {}\n", ok.error().text());
    name.clear();
  }
  std::string value = futils::NginxQuote(fmt::format("{}-{}", name, site.ID));
  // Adds quotes where NginxQuote saw no need for them, so the line has the same form for every
  // name. The value holds at least "-" and the id, so front() is valid.
  if (value.front() != '"') value = "\"" + value + "\"";
  return fmt::format("{}\tset $proxy_upstream_name {};", comment, value);
}

// Must name the same file as the relative name that Headers returns, as the server blocks include
// this path.
std::string HeadersFile(const NginxSingleMainConf& site) {
  return fmt::format("{}/root-directives/RemoveHeaders.{}.conf", site.BasePath, site.ID);
}

nginxsites::NamedText Headers(const NginxSingleMainConf& site) {
  const std::string dir = fmt::format("{}/root-directives", site.BasePath);
  // The directory has to exist before its owner can be changed and before the writer puts the file
  // there.
  futils::CreateDir(dir);
  futils::ChownFolder(dir, "www-data", "www-data");
  std::vector<std::string> l;
  l.push_back(fmt::format("#\t{}", futils::GetCalleRuntime()));
  l.push_back(
      fmt::format("\tadd_header X-Config-footprint \"{}\";", futils::Md5String(site.Servicename)));
  if (site.Vitrification == 1) l.push_back(fmt::format("\tadd_header X-VTR \"{}\";", site.ID));
  if (site.VitrificationEnabled == 1) l.push_back("\tadd_header X-Vitrification \"Y\";");
  if (site.DisableHideHeadersDefault == 1) {
    l.push_back(UpstreamNameTag(site));
    l.push_back(fmt::format("\tadd_header X-Config-ID {};", site.ID));
    l.push_back(
        fmt::format("\tadd_header X-Config-Time {};",
                    futils::NginxQuote(site.TimeTempString.empty() ? "0" : site.TimeTempString)));
  }
  l.push_back(hideHeaders(site));
  // The writer logs "<tag> <path> [OK]": the colon keeps this file's lines
  // as they were.
  return {fmt::format("root-directives/RemoveHeaders.{}.conf", site.ID), Join(l), 0644,
          futils::GetCalleRuntime() + ":"};
}

std::string hideHeaders(const NginxSingleMainConf& site) {
  // Four base64 characters hold at most three bytes, and even an empty serialized array, "a:0:{}",
  // takes six. This return comes before the defaults, so a site without rules gets no default
  // hiding either.
  if (site.Proxy_hide_headers.size() < 5) return "#\tProxy Hide headers is empty";
  const std::string text = futils::Base64Decode(site.Proxy_hide_headers).value_or("");
  auto decoded = futils::PhpDecode(text);
  if (!decoded) {
    rplog::Error("Unable to deserialize proxy_hide_headers {}", decoded.error().text());
    return "#\tError decoding proxy_hide_headers";
  }
  // Rules by integer index; keys that read as the same number are one rule.
  std::map<std::int64_t, Fields> rules;
  std::size_t entries = 0;
  if (const auto* m = decoded->AsMap()) {
    entries = m->size();
    for (const auto& [k, v] : *m) {
      // Copied field by field: when two keys give the same number, the later entry replaces the
      // fields it has and leaves the others.
      for (auto& [fk, fv] : RuleFields(v)) rules[futils::StrToInt(k)][fk] = fv;
    }
  } else if (const auto* l = decoded->AsList()) {
    entries = l->size();
    for (std::size_t i = 0; i < l->size(); ++i)
      rules[static_cast<std::int64_t>(i)] = RuleFields((*l)[i]);
  }

  std::vector<std::string> comments;
  std::vector<std::string> directives;
  // Counts the stored entries before any is skipped, so it can be higher than the number of
  // headers hidden below.
  directives.push_back(fmt::format("#\t{} proxy_hide_headers", entries));
  std::set<std::string> handled;
  for (const auto& [index, f] : rules) {
    const std::string header(futils::Trim(Field(f, "header")));
    const std::string key = Lower(header);
    // A disabled rule still marks its header as handled. With "Via" disabled, the default for Via
    // is left out too, and so is a later rule for the same header.
    if (futils::StrToInt(Field(f, "enable")) == 0) {
      comments.push_back(fmt::format("#\t{} [DISABLED]", futils::CommentSafe(header)));
      handled.insert(key);
      continue;
    }
    if (header.size() < 3 || handled.count(key) > 0) continue;
    // The name goes into the directives without quotes, so this check keeps a space or a semicolon
    // from starting something new.
    if (!IsHeaderName(header)) {
      rplog::Warn("{} header name left out of proxy_hide_headers: {}", futils::GetCalleRuntime(),
                  futils::CommentSafe(header));
      comments.push_back(
          fmt::format("#\t{} [REFUSED: not a header name]", futils::CommentSafe(header)));
      continue;
    }
    std::string description(futils::Trim(Field(f, "description")));
    // A line break would end the comment and let the rest of the description be read as
    // configuration.
    std::replace(description.begin(), description.end(), '\n', ' ');
    std::replace(description.begin(), description.end(), '\r', ' ');
    // Descriptions of three characters or fewer are left out; the directive is added all the same.
    if (description.size() > 3) {
      comments.push_back(fmt::format("#\t{} [ADDED]", futils::CommentSafe(description)));
    }
    directives.push_back(fmt::format("\tproxy_hide_header {};", header));
    // proxy_hide_header drops the header when it comes from the backend. more_clear_headers clears
    // it from the final response as well, which a nonzero bonly leaves out.
    if (futils::StrToInt(Field(f, "bonly")) == 0) {
      directives.push_back(fmt::format("\tmore_clear_headers {};", header));
    }
    handled.insert(key);
  }
  // Comes after the rules because it needs the complete set of handled names. Server gets no such
  // check and is cleared whatever the rules say.
  if (site.DisableHideHeadersDefault == 0) {
    directives.push_back("\tmore_clear_headers Server;");
    for (const char* h : kDefaultHidden) {
      if (handled.count(Lower(h)) > 0) continue;
      directives.push_back(fmt::format("\tproxy_hide_header {};", h));
      directives.push_back(fmt::format("\tmore_clear_headers {};", h));
    }
  }
  // Without comments the text starts with an empty line.
  return Join(comments) + "\n" + Join(directives);
}

}  // namespace ConfiguratorFirstSection
