// What every writer of a per-site map file shares: the file's place in
// "<BasePath>/maps.d", its write, and the keys of an nginx map written from
// console lists, so that one bad entry is left out with a comment instead of
// failing the whole configuration. Used by this package and by the filter
// packages of the same area; stateless, any thread.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace ConfiguratorMaps {

// MapFile(site, "Countries") returns "<BasePath>/maps.d/Countries.<id>.map".
std::string MapFile(const NginxStructs::NginxSingleMainConf& site, std::string_view feature);

// The same below the tree, as a side file names it: "maps.d/Countries.<id>.map".
std::string MapName(const NginxStructs::NginxSingleMainConf& site, std::string_view feature);

// A filter section and its map for the site writer: the guard `text` with
// the map file `map` (mode 0644), or, without a map, `text` with the removal
// of the site's old one.
nginxsites::SectionTexts WithMap(const NginxStructs::NginxSingleMainConf& site,
                                 std::string_view feature, std::string text, std::string map);
nginxsites::SectionTexts WithoutMap(const NginxStructs::NginxSingleMainConf& site,
                                    std::string_view feature, std::string text);

// Writes the whole file (mode 0644), making "maps.d" when missing. A failed
// write is logged here and fails the site build through its journal.
void WriteMap(const std::string& path, const std::string& text);

// Logs a warning and returns the comment line that stands for a left-out
// value: LeftOut(tag, "host", "a..b", why) returns "#\thost a..b left out: <why>".
std::string LeftOut(const std::string& tag, std::string_view what, std::string_view value,
                    const futils::Error& why);

// A literal map key: nginx reads "default" and "include" as parameters of
// the map, a leading "~" as a regular expression, and drops a leading "\",
// which is how such a key is written. LiteralKey("default") returns "\default".
std::string LiteralKey(std::string_view key);

// The value in double quotes, escaped where it needs it:
// Quoted("/a") returns "\"/a\"", Quoted("a\"b") returns "\"a\\\"b\"".
std::string Quoted(std::string_view value);

// A key that begins with "~" (or "~*") is a regular expression nginx must
// compile; refuses one that PCRE would not take, and one that names a group
// (nginx makes a variable of it). Errors: "not a valid regular expression",
// "regular expression names a group".
[[nodiscard]] futils::Result<> CheckMapRegex(std::string_view key);

// A key of a console list as a quoted map key: a "~" key a checked regular
// expression, any other a literal. QuotedKey("/old") returns "\"/old\"".
[[nodiscard]] futils::Result<std::string> QuotedKey(std::string_view key);

// nginx refuses a map whose literal keys repeat, compared without regard to
// case ("conflicting parameter"), which fails the whole configuration.
// Records the key; false when an earlier key already took it.
class LiteralKeys {
 public:
  [[nodiscard]] bool Insert(std::string_view key);

 private:
  std::set<std::string> seen_;
};

}  // namespace ConfiguratorMaps
