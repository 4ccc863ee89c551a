/*
 * Turns keys and values from the console into text that an nginx map can hold, and gives each
 * site's map its place under "maps.d". QuotedKey is the main path: it checks the raw key, sends it
 * through LiteralKey or CheckMapRegex according to its first character, and quotes the result. A
 * refusal comes back as an error, which LeftOut can turn into a log warning and a comment line.
 * The one state kept between calls is the set of keys inside a LiteralKeys object.
 */
#include "features/ConfiguratorMaps/mapfile.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/text.h"
#include "core/log/log.h"

namespace ConfiguratorMaps {

std::string MapFile(const NginxStructs::NginxSingleMainConf& site, std::string_view feature) {
  return fmt::format("{}/{}", site.BasePath, MapName(site, feature));
}

std::string MapName(const NginxStructs::NginxSingleMainConf& site, std::string_view feature) {
  return fmt::format("maps.d/{}.{}.map", feature, site.ID);
}

nginxsites::SectionTexts WithMap(const NginxStructs::NginxSingleMainConf& site,
                                 std::string_view feature, std::string text, std::string map) {
  return {std::move(text), {{MapName(site, feature), std::move(map)}}};
}

// Names the file through MapName just as WithMap does, so the removal hits the file an earlier
// build wrote.
nginxsites::SectionTexts WithoutMap(const NginxStructs::NginxSingleMainConf& site,
                                    std::string_view feature, std::string text) {
  return {std::move(text), {nginxsites::NamedText::Removal(MapName(site, feature))}};
}

// The path must contain a "/": everything before the last one is taken as the directory to create.
void WriteMap(const std::string& path, const std::string& text) {
  futils::CreateDir(path.substr(0, path.rfind('/')));
  if (auto r = futils::ReplaceFile(path, text); !r) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), r.error().text());
  }
}

// The value and the reason both pass through CommentSafe because the result is one comment line of
// a configuration, where a line break would end the comment.
std::string LeftOut(const std::string& tag, std::string_view what, std::string_view value,
                    const futils::Error& why) {
  rplog::Warn("{} {} {} left out: {}", tag, what, futils::CommentSafe(value), why.text());
  return fmt::format("#\t{} {} left out: {}", what, futils::CommentSafe(value),
                     futils::CommentSafe(why.text()));
}

std::string LiteralKey(std::string_view key) {
  if (key == "default" || key == "include" || key.starts_with('~') || key.starts_with('\\')) {
    return "\\" + std::string(key);
  }
  return std::string(key);
}

std::string Quoted(std::string_view value) {
  if (futils::IsNginxToken(value)) return "\"" + std::string(value) + "\"";
  return futils::NginxQuote(value);
}

futils::Result<> CheckMapRegex(std::string_view key) {
  // The first character is dropped unchecked, so the key must begin with "~"; an empty one would
  // throw.
  std::string_view expr = key.substr(1);
  if (expr.starts_with('*')) expr.remove_prefix(1);
  if (expr.empty()) return futils::Fail("not a valid regular expression");
  // The checks of a server name's expression are those of a map's: PCRE
  // must take it, and a named group would become a variable.
  auto ok = futils::CheckServerName("~" + std::string(expr));
  if (ok) return {};
  const std::string why = ok.error().text();
  // The reasons are told apart by their wording, so a new wording in CheckServerName changes which
  // error comes out here.
  if (why.starts_with("value ")) return ok;
  if (why.find("names a group") != std::string::npos) {
    return futils::Fail("regular expression names a group");
  }
  return futils::Fail("not a valid regular expression");
}

futils::Result<std::string> QuotedKey(std::string_view key) {
  // Keys are literals or expressions, never variables: "$" is an anchor.
  if (auto ok = futils::CheckNginxValue(key, true); !ok) return ok.error();
  if (!key.starts_with('~')) return Quoted(LiteralKey(key));
  if (auto ok = CheckMapRegex(key); !ok) return ok.error();
  return Quoted(key);
}

// "/Old" after "/old" returns false, since only the lower-case form is stored.
bool LiteralKeys::Insert(std::string_view key) {
  std::string low(key);
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return seen_.insert(std::move(low)).second;
}

}  // namespace ConfiguratorMaps
