/*
 * Turns a site's stored trap entries into nginx location blocks that all hand the request to one
 * Lua script. Build trims and sorts the active entries, takes the match operator and pattern from
 * Parse, and has Word check or quote the pattern for nginx. An entry that Word refuses, or that
 * repeats an earlier location, becomes a comment in the output instead of failing the build.
 */
#include "features/TrapFiles/TrapFiles.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/gentext.h"
#include "core/futils/result.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "features/GlobalConfigs/challenge.h"
#include "sites/sitehooks/features.h"

namespace TrapFiles {

namespace {

constexpr std::string_view kDashes =
    "# --------------------------------------------------------------------";

struct Location {
  std::string match;  // "=" or "~"
  std::string pattern;
};

// The three regular-expression markers, each tested on what the previous
// one left.
Location Parse(std::string_view path) {
  // Without a marker the whole text is an exact match. The tests run in turn, so markers can
  // stack: "regex:regex/x" becomes "regex/x" and then "/x".
  Location l{"=", std::string(path)};
  if (l.pattern.starts_with("regex:")) {
    l = {"~", l.pattern.substr(6)};
  }
  if (l.pattern.starts_with("regex/")) {
    l = {"~", "/" + l.pattern.substr(6)};
  }
  if (l.pattern.starts_with("regex /")) {
    // The six characters dropped here are "regex ", so the slash stays in the pattern, while the
    // "regex/" form above has to put its slash back.
    l = {"~", l.pattern.substr(6)};
  }
  return l;
}

futils::Result<std::string> Word(const Location& l) {
  if (l.match == "~") return futils::NginxRegexWord(l.pattern);
  static const RE2 plain(R"(/[^\s;{}"'#\\]*)");
  // FullMatch must cover the whole text, so "/" alone passes, and an empty path or one stray blank
  // is refused.
  if (!RE2::FullMatch(l.pattern, plain)) {
    return futils::Fail("a plain path is \"/\" and characters other than blanks, ; { } \" ' # \\");
  }
  return l.pattern;
}

}  // namespace

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  if (site.TrapFilesEnabled == 0) return {fmt::format("#\t{} Trap files disabled", tag), {}};
  nginxsites::NamedText lua = GlobalConfigs::LuaTrapFiles(site.ID);
  const std::string script = futils::Root(lua.name);

  std::vector<std::string> paths;
  if (site.TrapFilesList) {
    for (const auto& [path, active] : *site.TrapFilesList) {
      if (active != 0) paths.emplace_back(futils::Trim(path));
    }
  }
  // Sorting follows the trim, and it also decides which of two equal locations is kept.
  std::sort(paths.begin(), paths.end());

  std::vector<std::string> body;
  std::set<std::pair<std::string, std::string>> written;
  int count = 0;
  for (const auto& path : paths) {
    const Location l = Parse(path);
    auto word = Word(l);
    // The operator is part of the key, so "= /ok" and "~ /ok" can both be written. A refused word
    // never reaches the set.
    if (word && !written.insert({l.match, *word}).second) {
      word = futils::Fail("the same location is already written");
    }
    if (!word) {
      const std::string shown = futils::CommentSafe(path);
      rplog::Warn("{} trap path of site {} left out: {} [{}]", tag, site.ID, word.error().text(),
                  shown);
      body.push_back(fmt::format("#\ttrap path left out: {} [{}]", word.error().text(), shown));
      continue;
    }
    body.push_back(fmt::format("\tlocation {} {} {{", l.match, *word));
    body.push_back(fmt::format("\t\taccess_by_lua_file  {};", script));
    body.push_back("\t}");
    ++count;
  }

  std::string locations;
  for (const auto& line : body) locations += (locations.empty() ? "" : "\n") + line;
  // The script is returned as a side file even when the count is 0.
  return {fmt::format("{0}\n#\tTrap files {1} files {2}\n{3}\n{0}", kDashes, count, tag, locations),
          {std::move(lua)}};
}

void RegisterHooks() { sitehooks::SetSectionWriter(sitehooks::Section::kTrapFiles, &Build); }

}  // namespace TrapFiles
