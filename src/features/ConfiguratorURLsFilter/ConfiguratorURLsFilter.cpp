/*
 * Turns three base64 lists of a site into nginx maps and the guards that read them. Each generator
 * follows the same path: check the switch, decode, refuse a list below a minimum size,
 * unserialize, then write one map line per usable entry or group. Early exits go through a local
 * lambda around WithoutMap, success through WithMap, both under the same map name. URL and
 * redirect entries pass through Key, which also refuses repeated literals, while extensions pass
 * through BareExtension and ExtensionChars. The site ID ends each map variable, so sites sharing a
 * configuration do not clash.
 */
#include "features/ConfiguratorURLsFilter/ConfiguratorURLsFilter.h"

#include <fmt/core.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/serialize.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/mapfile.h"
#include "sites/sitehooks/features.h"

namespace ConfiguratorURLsFilter {
namespace {

using ConfiguratorMaps::LeftOut;
using NginxStructs::NginxSingleMainConf;

// A list that is not valid base64 counts as empty.
std::string Decoded(const std::string& list) { return futils::Base64Decode(list).value_or(""); }

// The value counts as a number, so "0" switches an entry off. The tests also rely on "true"
// switching one on.
bool Enabled(const std::string& value) { return futils::StrToInt(value) != 0; }

// The guard that marks the refusal for the access log, then closes.
std::string Guard(std::string_view condition, std::string_view flag) {
  // The flag has to be set before the return, since nginx stops processing rewrite directives
  // there. Status 444 closes the connection without a response.
  return futils::Join({fmt::format("\tif ({}) {{", condition), fmt::format("\t\tset {} 1;", flag),
                       "\t\treturn 444;", "\t}"});
}

// A list entry as a map key; a literal that repeats another is refused.
futils::Result<std::string> Key(std::string_view entry, ConfiguratorMaps::LiteralKeys& keys) {
  // The entry is validated before it is inserted, so a refused one does not reserve its literal.
  // Entries starting with "~" skip the duplicate check: nginx tries expressions in order, but
  // rejects a map that holds the same literal twice. Map literals ignore case, so "/admin" after
  // "/Admin" is a repeat.
  auto key = ConfiguratorMaps::QuotedKey(entry);
  if (!key) return key.error();
  if (!entry.starts_with('~') && !keys.Insert(entry)) {
    return futils::Fail("repeats an earlier entry");
  }
  return key;
}

// The text after the "*." marks and one leading dot: "*.php" gives "php".
std::string BareExtension(std::string_view entry) {
  std::string ext;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    // Drops the mark wherever it stands, not just at the front: "a*.b" gives "ab". The extra
    // increment skips the dot, and at the last character substr yields one character, so nothing
    // is read past the end.
    if (entry.substr(i, 2) == "*.") {
      ++i;
      continue;
    }
    ext.push_back(entry[i]);
  }
  // Removes a single dot, so "..php" keeps one and gives ".php".
  if (ext.starts_with('.')) ext.erase(0, 1);
  return ext;
}

// An empty string passes, which is how the entry "*." ends up as an empty alternative in the map.
bool ExtensionChars(std::string_view ext) {
  for (const char c : ext) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Splits at each "||" and always returns at least one piece: "/c||/d||/e" gives three, "nopipe"
// gives one. The pieces are views into the caller's text, which must outlive them.
std::vector<std::string_view> SplitPairs(std::string_view key) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = key.find("||");
    pieces.push_back(key.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    key.remove_prefix(at + 2);
  }
}

}  // namespace

nginxsites::SectionTexts BlockingList(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto none = [&site](std::string text) {
    return ConfiguratorMaps::WithoutMap(site, "DenyUrls", std::move(text));
  };
  if (site.FilterUris == 0) return none(fmt::format("#\t {} Filter URLs not enabled", tag));
  rplog::Debug("{}: {} Parsing URLS Deny", site.Servicename, tag);
  const std::string decoded = Decoded(site.FUris);
  // The limit applies to the decoded bytes: 49 are refused, 50 go on. A list that is not valid
  // base64 has become empty by now and ends here too.
  if (decoded.size() < 50) {
    rplog::Error("{} {} Parsing URLS Deny Not enough data", tag, site.Servicename);
    return none(fmt::format("#\t{} Filter URLs not enough data", tag));
  }
  const auto uris = futils::UnserializeMap1(decoded);
  if (uris.empty()) {
    rplog::Debug("{} {}Parsing URLS Deny UnserializeMap1 return no row", tag, site.Servicename);
    return none(fmt::format("#\t{} Filter URLs UnserializeMap1 return no row", tag));
  }
  rplog::Debug("Parsing URLS Deny UnserializeMap1 return {} rows", uris.size());

  std::vector<std::string> l{fmt::format("map $request_uri $blockUrls{} {{", site.ID),
                             "\tdefault 0;"};
  ConfiguratorMaps::LiteralKeys keys;
  bool any = false;
  for (const auto& [uri, value] : uris) {
    // Disabled entries are skipped before Key sees them, so they cannot make an enabled entry
    // count as a repeat.
    if (!Enabled(value)) continue;
    auto key = Key(uri, keys);
    if (!key) {
      // A refused entry leaves its reason in the map but does not set any, so a list of nothing
      // but refused entries yields no map.
      l.push_back(LeftOut(tag, "URL", uri, key.error()));
      continue;
    }
    l.push_back(fmt::format("\t{} 1;", *key));
    any = true;
  }
  if (!any) return none("#\tFilter URLs return no row after loop");
  rplog::Debug("Parsing URLS Deny final={}", l.size());
  l.emplace_back("\t}");
  return ConfiguratorMaps::WithMap(
      site, "DenyUrls", Guard(fmt::format("$blockUrls{} = 1", site.ID), "$block_url_flag"),
      futils::Join(l) + "\n");
}

// Works the other way round from the blocking list: the map default of 0 means refusal, and the
// lines name what may pass. A missing guard therefore lets every extension through.
nginxsites::SectionTexts AllowedExtensions(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto none = [&site](std::string text) {
    return ConfiguratorMaps::WithoutMap(site, "AllowExt", std::move(text));
  };
  if (site.LimitExtensions == 0) {
    return none(fmt::format("#\t {} Allowed Extensions (LimitExtensions) not enabled", tag));
  }
  rplog::Debug("{}: {} Parsing Allowed extensions", site.Servicename, tag);
  const std::string decoded = Decoded(site.AllowedExtensions);
  if (decoded.size() < 50) {
    rplog::Error("{} {} Parsing Not enough data", tag, site.Servicename);
    return none(fmt::format("#\t{} Allowed Extensions not enough data", tag));
  }
  const auto entries = futils::UnserializeMap1(decoded);
  if (entries.empty()) {
    rplog::Debug("{} {}Parsing Allowed extensions UnserializeMap1 return no row", tag,
                 site.Servicename);
    return none(fmt::format("#\t{} Filter Allowed extensions return no row", tag));
  }
  rplog::Debug("Parsing Allowed extensions UnserializeMap1 return {} rows", entries.size());

  std::vector<std::string> refused;
  std::vector<std::string> alternations;
  std::vector<std::string> group;
  // Joins the collected extensions into one alternation and empties the group for the next. With
  // six to a group, 13 extensions give lines of 6, 6 and 1.
  auto close = [&] {
    std::string alt;
    for (std::size_t i = 0; i < group.size(); ++i) alt += (i == 0 ? "" : "|") + group[i];
    alternations.push_back(std::move(alt));
    group.clear();
  };
  for (const auto& [entry, value] : entries) {
    if (!Enabled(value)) continue;
    std::string ext = BareExtension(entry);
    // These extensions vanish with a debug line only. Those that fail the next check also leave a
    // comment in the map.
    if (futils::DetectSpecialCharacters(ext)) {
      rplog::Debug("{} extension {} holds a special character", tag, futils::CommentSafe(ext));
      continue;
    }
    if (!ExtensionChars(ext)) {
      refused.push_back(
          LeftOut(tag, "extension", entry, futils::Fail("holds other than [A-Za-z0-9._]")));
      continue;
    }
    group.push_back(std::move(ext));
    if (group.size() == 6) close();
  }
  // The last group usually holds fewer than six and has not been closed by the loop.
  if (!group.empty()) close();
  // Stopping here matters: a map without any extension would refuse nearly every path of the site.
  if (alternations.empty()) {
    rplog::Debug("{} {}Parsing Allowed extensions MainFilter return no row", tag, site.Servicename);
    return none(fmt::format("#\t{} Filter Allowed extensions MainFilter return no row", tag));
  }

  // $uri is the normalized path without the query string, so "/a.php?x=1" still ends in ".php".
  // The other two maps match $request_uri, which includes the query.
  std::vector<std::string> l{fmt::format("map $uri $AllowedExt{} {{", site.ID), "\tdefault 0;",
                             "\t/challenge.html 1;", "\t/challenge-verify.html 1;"};
  l.insert(l.end(), refused.begin(), refused.end());
  // The group php and html gives "~*\.(php|html)$ 1;": case is ignored, and the extension must end
  // the path, so "/a.php.bak" does not pass on its ".php".
  for (const auto& alt : alternations) l.push_back(fmt::format("\t~*\\.({})$ 1;", alt));
  l.emplace_back("\t~^/$ 1; # Allow root path \"/\"");
  // Allows one segment without a dot between two slashes: "/shop/" passes, "/a/b/" and "/v1.2/" do
  // not.
  l.emplace_back("\t~^/[^./]*/$ 1; # Allow directory paths like \"/path/\"");
  l.emplace_back("}");
  return ConfiguratorMaps::WithMap(
      site, "AllowExt", Guard(fmt::format("$AllowedExt{} = 0", site.ID), "$block_ext_flag"),
      futils::Join(l) + "\n");
}

nginxsites::SectionTexts RedirectsUrls(const NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto none = [&site](std::string text) {
    return ConfiguratorMaps::WithoutMap(site, "RedirectBulkUrls", std::move(text));
  };
  if (site.BulkRedirects == 0) return none("#\tRedirect Bulk URLs not enabled");
  rplog::Debug("{}: Parsing URLS Bulk redirects", tag);
  const std::string decoded = Decoded(site.FBulkRedirectsData);
  if (decoded.size() < 20) {
    rplog::Error("Parsing URLS Bulk redirects Not enough data");
    return none("#\tURLS Bulk redirects not enough data");
  }
  const auto entries = futils::UnserializeMap1(decoded);
  const std::int64_t code = site.FBulkRedirectsCode == 0 ? 302 : site.FBulkRedirectsCode;
  if (entries.empty()) {
    rplog::Debug("Parsing URLS Bulk redirects UnserializeMap1 return no row");
    return none("#\tURLS Bulk redirects UnserializeMap1 return no row");
  }

  std::vector<std::string> l{fmt::format("map $request_uri $RedirectsUri{} {{", site.ID),
                             "\tdefault \"\";"};
  ConfiguratorMaps::LiteralKeys keys;
  bool any = false;
  for (const auto& [entry, value] : entries) {
    if (!Enabled(value)) continue;
    const auto pieces = SplitPairs(entry);
    // An entry without "||" is skipped without a comment. Pieces after the second are ignored.
    if (pieces.size() < 2) continue;
    // The target is a value of the map, where "$" would name a variable.
    if (auto ok = futils::CheckNginxValue(pieces[1]); !ok) {
      l.push_back(LeftOut(tag, "redirect target", pieces[1], ok.error()));
      continue;
    }
    // The source is looked up after its target has passed, so an entry with a bad target does not
    // reserve its source, and a later entry for the same source can still be used.
    auto source = Key(pieces[0], keys);
    if (!source) {
      l.push_back(LeftOut(tag, "redirect source", pieces[0], source.error()));
      continue;
    }
    l.push_back(fmt::format("\t{}\t{};", *source, ConfiguratorMaps::Quoted(pieces[1])));
    any = true;
  }
  if (!any) return none("#\tFilter URLs return no row after loop");
  l.emplace_back("\t}");
  // The empty default marks a request without a redirect. For any other value the guard returns
  // the mapped target with the chosen code.
  return ConfiguratorMaps::WithMap(
      site, "RedirectBulkUrls",
      futils::Join({fmt::format("\tif ($RedirectsUri{} != \"\") {{", site.ID),
                    fmt::format("\t\treturn {} $RedirectsUri{};", code, site.ID), "\t}"}),
      futils::Join(l) + "\n");
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kURLsBlockingList, &BlockingList);
  sitehooks::SetSectionWriter(sitehooks::Section::kURLsAllowedExtensions, &AllowedExtensions);
  sitehooks::SetSectionWriter(sitehooks::Section::kURLsRedirects, &RedirectsUrls);
}

}  // namespace ConfiguratorURLsFilter
