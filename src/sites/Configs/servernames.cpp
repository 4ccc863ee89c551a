/*
 * Turns a site's host list, entries joined by "||", into nginx server_name lines and a redirect
 * map, and fills in the site's remote path and cache settings. buildservernames and
 * buildRedirectservernames walk the same list with the same redirect pattern: the first collects
 * names, the second source and target pairs. Names and header values are checked before they are
 * quoted into the configuration, and a refused one leaves a comment line and a warning.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <boost/algorithm/string/join.hpp>
#include <optional>
#include <vector>

#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "sites/Configs/Configs.h"
#include "sites/Configs/patterns.h"
#include "sites/Params/Params.h"

namespace Configs {

namespace {

// Empty pieces are kept: "a||||b" gives "a", "" and "b", and an empty text gives one empty piece.
// The pieces are views into hosts, which must outlive them.
std::vector<std::string_view> SplitHosts(std::string_view hosts) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = hosts.find("||", start);
    if (at == std::string_view::npos) {
      out.push_back(hosts.substr(start));
      return out;
    }
    out.push_back(hosts.substr(start, at - start));
    start = at + 2;
  }
}

// A host entry as one server name, quoted for nginx; nullopt after a
// comment and a warning when the module refuses it.
std::optional<std::string> ServerName(std::string_view name,
                                      const NginxStructs::NginxSingleMainConf& record,
                                      const std::string& tag, std::vector<std::string>& left_out) {
  if (auto ok = futils::CheckServerName(name); !ok) {
    rplog::Warn("{} site {}: server name [{}] left out: {}", tag, record.ID,
                futils::CommentSafe(name), ok.error().text());
    left_out.push_back(fmt::format("#\t{} server name left out: {}", tag, ok.error().text()));
    return std::nullopt;
  }
  return futils::NginxQuote(name);
}

// The Server header of the site's responses, or a comment when the service
// name cannot stand in it.
std::string ServerHeader(const NginxStructs::NginxSingleMainConf& record, const std::string& tag) {
  const std::string value = "Server: " + record.Servicename;
  if (auto ok = futils::CheckNginxValue(value); !ok) {
    rplog::Warn("{} site {}: service name left out of the Server header: {}", tag, record.ID,
                ok.error().text());
    return fmt::format("#\t{} Server header left out: {}", tag, ok.error().text());
  }
  return fmt::format("\tmore_set_headers {};", futils::NginxSingleQuote(value));
}

}  // namespace

// The lazy first group ends the source at the first ">" with a character before it: "a.com>b.com"
// gives "a.com" and "b.com".
const re2::RE2& RedirectEntryPattern() {
  static const re2::RE2 re("^(.+?)>(.+)");
  return re;
}

ServerNames buildservernames(const NginxStructs::NginxSingleMainConf& record) {
  const std::string tag = futils::GetCalleRuntime();
  ServerNames out;
  std::string h(futils::Trim(record.Hosts));
  rplog::Debug("{} Hosts: [{}]", tag, h);
  const std::string header = ServerHeader(record, tag);
  const std::string catch_all = "\tserver_name _;\n" + header;
  if (h.empty()) {
    if (record.IsDefault == 1) {
      out.main = catch_all;
      out.all = "\tserver_name _;";
    } else {
      out.error = fmt::format("{} no host defined for this service", tag);
    }
    return out;
  }
  std::vector<std::string> comments, left_out, all, main;
  for (std::string_view entry : SplitHosts(h)) {
    comments.push_back(fmt::format("#\t{} virtual host: [{}]", tag, futils::CommentSafe(entry)));
    std::string_view t = futils::Trim(entry);
    // Drops the blanks that doubled or trailing separators leave, and names of one or two
    // characters.
    if (t.size() < 3) continue;
    std::string source, target;
    if (re2::RE2::PartialMatch(t, RedirectEntryPattern(), &source, &target) && !source.empty() &&
        !target.empty()) {
      // "*" stands for every name in the redirect map.
      if (source == "*") {
        all.push_back(source);
      } else if (auto name = ServerName(source, record, tag, left_out)) {
        all.push_back(std::move(*name));
      }
      continue;
    }
    if (auto name = ServerName(t, record, tag, left_out)) {
      all.push_back(*name);
      main.push_back(std::move(*name));
    }
  }
  if (!main.empty()) {
    std::string refused;
    // The newline ends each comment line; without it the "#" would swallow the server_name
    // directive that follows.
    for (const auto& c : left_out) refused += c + "\n";
    out.main =
        fmt::format("{}\tserver_name {};\n{}", refused, boost::algorithm::join(main, " "), header);
    out.all = fmt::format("\tserver_name {};", boost::algorithm::join(all, " "));
    return out;
  }
  // Reached when the list held only redirects, refused names or short pieces. The per-entry
  // comments reach the output in this branch alone.
  if (record.IsDefault == 1) {
    comments.insert(comments.end(), left_out.begin(), left_out.end());
    comments.push_back(fmt::format(
        "#\t{} WARNING : No Hosts defined for this service after cleaning but is default", tag));
    comments.push_back(catch_all);
    out.main = boost::algorithm::join(comments, "\n");
    out.all = "\tserver_name _;";
    return out;
  }
  out.error = fmt::format("{} no host defined for this service", tag);
  // No name at all would make an empty server_name, which nginx refuses.
  if (!all.empty()) out.all = fmt::format("\tserver_name {};", boost::algorithm::join(all, " "));
  return out;
}

// "*" becomes a regular expression that matches every name, marked by nginx's "~" prefix. Of two
// entries with the same source the later wins, and a site without redirects gets an empty map, not
// an absent one.
NginxStructs::NginxSingleMainConf buildRedirectservernames(
    NginxStructs::NginxSingleMainConf record) {
  record.RedirectsServerNames.emplace();
  for (std::string_view entry : SplitHosts(record.Hosts)) {
    std::string source, target;
    if (!re2::RE2::PartialMatch(futils::Trim(entry), RedirectEntryPattern(), &source, &target)) {
      continue;
    }
    if (source == "*") source = "~^.*$";
    (*record.RedirectsServerNames)[source] = target;
  }
  return record;
}

// "app" becomes "/app/", "/app/" stays as it is, and a text under two characters, "/" included,
// becomes empty.
std::string parseRemotePath(std::string_view path) {
  if (path.size() < 2) return {};
  std::string out(path);
  if (out.front() != '/') out.insert(out.begin(), '/');
  if (out.back() != '/') out.push_back('/');
  return out;
}

NginxStructs::NginxSingleMainConf loadAdvancedCacheParams(
    NginxStructs::NginxSingleMainConf record) {
  const std::string tag = futils::GetCalleRuntime();
  constexpr std::string_view kDefaultDir = "/home/nginx/caches";
  NginxStructs::AdvancedCacheParams p;
  std::string v = Params::GETinfo("AdvancedCacheParams", record.ID);
  if (!v.empty()) {
    if (auto r = NginxStructs::UnmarshalAdvancedCacheParams(v, p); !r) {
      rplog::Error("{} Error parsing AdvancedCacheParams {}", tag, r.error().text());
    }
    if (p.Directory.empty()) p.Directory = kDefaultDir;
    // Zero counts as unset, so a stored 0 turns into the default here and in the two fields below.
    if (p.InactiveHour == 0) p.InactiveHour = 2;
    if (p.MaxSizeGigabytes == 0) p.MaxSizeGigabytes = 1;
    if (p.TTLCache == 0) p.TTLCache = 3600;
    // Derived on each load from Directory and ID, replacing any stored value: site 7 in the
    // default directory gets /home/nginx/caches/site7.
    p.WorkDir = fmt::format("{}/site{}", p.Directory, record.ID);
  } else {
    // Nothing is stored yet, so the defaults are also written back under the site's ID. The record
    // carries them whether or not that write succeeds.
    p.Directory = kDefaultDir;
    p.WorkDir = fmt::format("{}/site{}", kDefaultDir, record.ID);
    p.InactiveHour = 2;
    p.MaxSizeGigabytes = 1;
    p.TTLCache = 3600;
    (void)Params::SetInfo("AdvancedCacheParams", NginxStructs::MarshalAdvancedCacheParams(p, 2),
                          record.ID);
  }
  record.AdvancedCacheParams = std::move(p);
  return record;
}

}  // namespace Configs
