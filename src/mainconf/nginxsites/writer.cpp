#include "mainconf/nginxsites/writer.h"

#include <fmt/format.h>

#include <iterator>
#include <variant>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/staging.h"
#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "mainconf/nginxsites/livebatch.h"

namespace nginxsites {

namespace {

constexpr std::string_view kLuaMap = "maps.d/00_lua.map";

}  // namespace

SiteFiles BeginSiteWrite(bool staging, NginxStructs::NginxSingleMainConf& site, bool stream,
                         futils::SourceLocation caller) {
  site.BasePath = futils::Root(staging ? kStagingTree : kLiveTree);
  const char* dir = stream ? "stream.d" : "reverse.d";
  // Side files go to the top of the tree, and a write that fails fails the
  // build.
  futils::CreateDir(site.BasePath);
  // A staging group keeps the sites written before this one.
  if (staging && !nginxtools::StagingGroup::Open()) {
    const std::string staging_dir = fmt::format("{}/{}", site.BasePath, dir);
    rplog::Debug("{} Remove all files in {}/{}", futils::GetCalleRuntime(caller), kStagingTree,
                 dir);
    futils::CreateDir(staging_dir);
    if (auto r = futils::RemoveAllFilesInDir(staging_dir); !r) {
      rplog::Warn("{} {}", futils::GetCalleRuntime(caller), r.error().text());
    }
  }
  SiteFiles files;
  files.main_conf = fmt::format("{}/nginx.conf", site.BasePath);
  files.site_file = fmt::format("{}/{}/0-{}.conf", site.BasePath, dir, site.ID);
  files.live = !staging;
  files.journal = std::make_unique<futils::WriteJournal>(site.BasePath);
  return files;
}

std::string JoinEntries(const std::vector<std::string>& entries) { return futils::Join(entries); }

std::string HeadErrorText(std::string_view error, std::string_view head,
                          futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  return JoinEntries({fmt::format("#\t{} {} ", tag, futils::CommentSafe(error)), std::string(head),
                      fmt::format("# -------- {} END WITH ERROR\n", tag)});
}

void SaveSiteFile(const SiteFiles& files, std::string_view text, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  rplog::Debug("{} Saving {} [OK]", tag, files.site_file);
  const auto slash = files.site_file.rfind('/');
  futils::CreateDir(files.site_file.substr(0, slash));
  if (auto r = futils::ReplaceFile(files.site_file, text); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

void KeepFailedConfig(const std::string& main_conf, const std::string& site_file,
                      const std::string& base, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  const std::string dir = futils::Root(kFailedConfigDir);
  const std::string site_copy = dir + site_file.substr(base.size());
  futils::CreateDir(site_copy.substr(0, site_copy.rfind('/')));
  if (auto r = futils::CopyFile(main_conf, dir + "/nginx.conf"); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
  // A rejected staging file that nginx's test already copied is not copied
  // twice.
  if (futils::FileExists(site_copy) &&
      futils::FileGetContents(site_copy) == futils::FileGetContents(site_file)) {
    return;
  }
  if (auto r = futils::CopyFile(site_file, site_copy); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

namespace {

void PutLiveTreeBack(const SiteFiles& files, const std::string& tag) {
  for (const auto& path : files.journal->Changed()) {
    rplog::Warn("{} Putting {} back as it was before this build", tag, path);
  }
  if (auto r = files.journal->Rollback(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

}  // namespace

BuildResult TestSiteFile(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                         RejectedCopy rejected, futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  BuildResult result;
  result.base_path = site.BasePath;
  if (const auto& failed = files.journal->Failure()) {
    rplog::Error("{} {}", tag, failed->text());
    result.error = failed->text();
    if (files.live) PutLiveTreeBack(files, tag);
    return result;
  }
  rplog::Debug("{} Checking {}...", tag, files.main_conf);
  if (site.ForceNoCheck) {
    result.ok = true;
    return result;
  }
  // A staging group is tested once, after its last site; a whole rebuild
  // tests the live tree once, after its last site.
  if (!files.live && nginxtools::StagingGroup::Open()) {
    result.ok = true;
    return result;
  }
  if (files.live && LiveBatch::Defer(site, files, rejected)) {
    result.ok = true;
    return result;
  }
  auto tested = nginxtools::CheckConfig(files.main_conf);
  if (tested) {
    result.ok = true;
    return result;
  }
  rplog::Error("{} {}", tag, tested.error().text());
  result.error = tested.error().text();
  if (rejected == RejectedCopy::kKeep) {
    KeepFailedConfig(files.main_conf, files.site_file, site.BasePath, caller);
  }
  if (!files.live) return result;
  // The staging tree held this site alone: what nginx refuses now is this
  // site among the others.
  PutLiveTreeBack(files, tag);
  if (auto again = nginxtools::CheckConfig(files.main_conf); !again) {
    rplog::Error("{} {} still fails without the files of site {}: {}", tag, files.main_conf,
                 site.ID, again.error().text());
  }
  return result;
}

SiteTexts WithSideFiles(std::vector<NamedText> first, SiteTexts texts) {
  first.insert(first.end(), std::make_move_iterator(texts.side_files.begin()),
               std::make_move_iterator(texts.side_files.end()));
  texts.side_files = std::move(first);
  return texts;
}

std::vector<NamedText> JoinSideFiles(std::initializer_list<std::vector<NamedText>> groups) {
  std::vector<NamedText> all;
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

std::string Take(SectionTexts piece, std::vector<NamedText>& files) {
  files.insert(files.end(), std::make_move_iterator(piece.side_files.begin()),
               std::make_move_iterator(piece.side_files.end()));
  return std::move(piece.text);
}

BuildResult WriteSiteTexts(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                           const SiteTexts& texts, RejectedCopy rejected,
                           futils::SourceLocation caller) {
  // A tree whose files used no Lua does not load it: the first site that
  // does brings it in, once its files are there for a build to see. The
  // Lua search path that sections rewrite ("maps.d/00_lua.map") is Lua's
  // own, written only where Lua loads.
  bool lua = GlobalConfigs::UsesLua(texts.site_file);
  for (const auto& side : texts.side_files) {
    lua = lua || (side.name != kLuaMap && GlobalConfigs::UsesLua(side.text));
  }
  std::vector<NamedText> side_files;
  for (const auto& side : texts.side_files) {
    if (side.name == kLuaMap && !lua && !GlobalConfigs::TreeLoadsLua(site.BasePath)) continue;
    side_files.push_back(side);
  }
  WriteSideFiles(site.BasePath, side_files, caller);
  SaveSiteFile(files, texts.site_file, caller);
  if (lua) (void)GlobalConfigs::LoadLua(!files.live);
  BuildResult result = TestSiteFile(site, files, rejected, caller);
  result.text = texts.site_file;
  return result;
}

BuildResult Refused(const NginxStructs::NginxSingleMainConf& site, std::string error) {
  return {false, std::move(error), site.BasePath, {}};
}

NamedText RootDirectives(const NginxStructs::NginxSingleMainConf& site,
                         std::string_view proxy_body) {
  return {fmt::format("root-directives/{}.conf", site.ID),
          fmt::format("{}\n{}\n", site.StubModulesRules, proxy_body)};
}

BuildResult Kept(BuildResult result, KeepText keep) {
  if (keep == KeepText::kNever || (keep == KeepText::kWhenPassed && !result.ok)) {
    result.text.clear();
  }
  return result;
}

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

struct LuaBlock {
  std::vector<std::string_view> body;
};
struct LuaFile {
  std::string path;
};
using AccessCheck = std::variant<LuaBlock, LuaFile>;

// A text cut into its access checks of one indent and the other lines.
struct AccessSplit {
  std::vector<AccessCheck> checks;
  std::vector<std::string_view> kept;          // lines outside the checks
  std::size_t first = std::string_view::npos;  // place in `kept` of the first check
  bool ok = true;                              // false: a block without its end
};

AccessSplit SplitAccess(std::string_view text, std::string_view indent) {
  const auto lines = Lines(text);
  const std::string opener = fmt::format("{}access_by_lua_block {{", indent);
  const std::string closer = fmt::format("{}}}", indent);
  const std::string file_prefix = fmt::format("{}access_by_lua_file ", indent);

  AccessSplit split;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (line == opener) {
      std::size_t end = i + 1;
      while (end < lines.size() && lines[end] != closer) ++end;
      if (end == lines.size()) {  // not a block we generated
        split.ok = false;
        return split;
      }
      split.checks.push_back(LuaBlock{{lines.begin() + i + 1, lines.begin() + end}});
      if (split.first == std::string_view::npos) split.first = split.kept.size();
      i = end;
      continue;
    }
    if (line.starts_with(file_prefix) && line.ends_with(";")) {
      auto path = line.substr(file_prefix.size());
      path.remove_suffix(1);
      split.checks.push_back(LuaFile{std::string(path)});
      if (split.first == std::string_view::npos) split.first = split.kept.size();
      continue;
    }
    split.kept.push_back(line);
  }
  return split;
}

// The lines of one context's access Lua. One check keeps its own lines.
// Several become one block in which each runs as a function, so that a
// check lets the request pass by returning; a file is compiled once per
// worker and kept in package.loaded under its path.
std::vector<std::string> AccessLines(const std::vector<AccessCheck>& checks,
                                     std::string_view indent) {
  const std::string opener = fmt::format("{}access_by_lua_block {{", indent);
  const std::string closer = fmt::format("{}}}", indent);
  std::vector<std::string> out;
  if (checks.empty()) return out;
  if (checks.size() == 1) {
    if (const auto* file = std::get_if<LuaFile>(&checks[0])) {
      out.push_back(fmt::format("{}access_by_lua_file {};", indent, file->path));
      return out;
    }
    out.push_back(opener);
    for (const auto body : std::get<LuaBlock>(checks[0]).body) out.emplace_back(body);
    out.push_back(closer);
    return out;
  }
  const std::string in = fmt::format("{}\t", indent);
  out.push_back(opener);
  for (const auto& check : checks) {
    out.push_back(in + "do");
    if (const auto* file = std::get_if<LuaFile>(&check)) {
      out.push_back(fmt::format("{}\tlocal path = {}", in, futils::LuaQuote(file->path)));
      out.push_back(in + "\tlocal check = package.loaded[path]");
      out.push_back(in + "\tif not check then");
      out.push_back(in + "\t\tcheck = assert(loadfile(path))");
      out.push_back(in + "\t\tpackage.loaded[path] = check");
      out.push_back(in + "\tend");
      out.push_back(in + "\tcheck()");
    } else {
      out.push_back(in + "\tlocal function check()");
      for (const auto body : std::get<LuaBlock>(check).body) out.emplace_back(body);
      out.push_back(in + "\tend");
      out.push_back(in + "\tcheck()");
    }
    out.push_back(in + "end");
  }
  out.push_back(closer);
  return out;
}

// `split` with `lines` at the place of its first check.
std::string Rejoin(const AccessSplit& split, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i <= split.kept.size(); ++i) {
    if (i == split.first) out.insert(out.end(), lines.begin(), lines.end());
    if (i < split.kept.size()) out.emplace_back(split.kept[i]);
  }
  return JoinEntries(out);
}

}  // namespace

std::string MergeAccessByLua(std::string_view text, std::string_view indent) {
  const AccessSplit split = SplitAccess(text, indent);
  if (!split.ok || split.checks.size() < 2) return std::string(text);
  return Rejoin(split, AccessLines(split.checks, indent));
}

LocationAccess RootAccess(std::string_view server_level, std::string_view gate,
                          std::string_view body, std::string_view tag) {
  const std::string gate_line =
      gate.empty() ? std::string() : fmt::format("\t\taccess_by_lua_file {};", gate);
  // The gate goes in front of the body's own checks, at the body's indent.
  const std::string own =
      gate.empty() ? std::string(body) : gate_line.substr(1) + "\n" + std::string(body);
  AccessSplit split = SplitAccess(own, "\t");
  if (!split.ok || split.checks.empty()) return {std::string(body), std::string()};
  const AccessSplit server = SplitAccess(server_level, "\t");
  std::vector<AccessCheck> checks = server.ok ? server.checks : std::vector<AccessCheck>{};
  if (checks.empty() && split.checks.size() == 1) return {std::string(body), gate_line};
  checks.insert(checks.end(), split.checks.begin(), split.checks.end());
  return {Rejoin(split, AccessLines(checks, "\t")),
          fmt::format("#\t\t{} access checks of the server and the gate run in the access block "
                      "of the include below",
                      tag)};
}

}  // namespace nginxsites
