/*
 * Puts a site's generated texts into the staging or live nginx tree, has nginx test the result,
 * and restores the live tree when the test fails. BeginSiteWrite comes first: it sets the record's
 * BasePath and opens the write journal that the later steps rely on. WriteSiteTexts then writes
 * the side files and the site file, loads the modules they use and ends in TestSiteFile. A failed
 * write is only logged where it happens; TestSiteFile finds it in the journal and turns it into
 * the build's error. The other functions combine texts, side files and access checks before they
 * are written.
 */
#include "mainconf/nginxsites/writer.h"

#include <fmt/format.h>

#include <iterator>

#include "control/nginxtools/checkconfig.h"
#include "control/nginxtools/modules.h"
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

// A side-file name, relative to the top of the tree; WriteSiteTexts picks the file out by an exact
// match.
constexpr std::string_view kLuaMap = "maps.d/00_lua.map";

}  // namespace

// Changes the caller's record: BasePath is set here, and the later steps build their paths from
// it.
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
    // Only the directory of this kind of site is emptied, so a stream build leaves the files in
    // reverse.d alone. A failure here is a warning and the build goes on.
    if (auto r = futils::RemoveAllFilesInDir(staging_dir); !r) {
      rplog::Warn("{} {}", futils::GetCalleRuntime(caller), r.error().text());
    }
  }
  SiteFiles files;
  files.main_conf = fmt::format("{}/nginx.conf", site.BasePath);
  // Stream site 12, for example, gets stream.d/0-12.conf below the base path.
  files.site_file = fmt::format("{}/{}/0-{}.conf", site.BasePath, dir, site.ID);
  files.live = !staging;
  // Opened after the clearing above, which it therefore does not cover; TestSiteFile rolls back
  // only live builds.
  files.journal = std::make_unique<futils::WriteJournal>(site.BasePath);
  return files;
}

std::string JoinEntries(const std::vector<std::string>& entries) { return futils::Join(entries); }

std::string HeadErrorText(std::string_view error, std::string_view head,
                          futils::SourceLocation caller) {
  const std::string tag = futils::GetCalleRuntime(caller);
  // The error follows a "#", so it goes through CommentSafe first: a line break in it would
  // otherwise end the comment and leave the rest as configuration.
  return JoinEntries({fmt::format("#\t{} {} ", tag, futils::CommentSafe(error)), std::string(head),
                      fmt::format("# -------- {} END WITH ERROR\n", tag)});
}

// Returns nothing: the caller learns of a failed write from TestSiteFile, through the journal.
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
  // site_file must lie below base, since the base is cut off by its length alone:
  // "/etc/nginx/stream.d/0-12.conf" with base "/etc/nginx" leaves "/stream.d/0-12.conf".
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

// A rollback that fails is logged and not returned, so the build keeps the error that led here.
void PutLiveTreeBack(const SiteFiles& files, const std::string& tag) {
  for (const auto& path : files.journal->Changed()) {
    rplog::Warn("{} Putting {} back as it was before this build", tag, path);
  }
  if (auto r = files.journal->Rollback(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
}

}  // namespace

// The order of the checks matters. A failed write comes before all the shortcuts, so neither
// ForceNoCheck nor a postponed test can report success for files that are not fully written.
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
    // Here ok means "not refused so far"; the verdict of nginx comes with the group's test.
    result.ok = true;
    return result;
  }
  // When Defer returns true the batch has taken over the test, and this build must not run its
  // own.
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
  // Has to come before PutLiveTreeBack, which would replace the rejected files that are to be
  // copied.
  if (rejected == RejectedCopy::kKeep) {
    KeepFailedConfig(files.main_conf, files.site_file, site.BasePath, caller);
  }
  // A rejected staging tree is left as it is.
  if (!files.live) return result;
  // The staging tree held this site alone: what nginx refuses now is this
  // site among the others.
  PutLiveTreeBack(files, tag);
  // The second test changes only the log: it shows whether the tree was already broken without
  // this site. The result stays failed with the first error.
  if (auto again = nginxtools::CheckConfig(files.main_conf); !again) {
    rplog::Error("{} {} still fails without the files of site {}: {}", tag, files.main_conf,
                 site.ID, again.error().text());
  }
  return result;
}

// The files in first end up ahead of those already in texts, and both keep their own order.
SiteTexts WithSideFiles(std::vector<NamedText> first, SiteTexts texts) {
  first.insert(first.end(), std::make_move_iterator(texts.side_files.begin()),
               std::make_move_iterator(texts.side_files.end()));
  texts.side_files = std::move(first);
  return texts;
}

std::vector<NamedText> JoinSideFiles(std::initializer_list<std::vector<NamedText>> groups) {
  std::vector<NamedText> all;
  // Elements of an initializer_list are const, so they are copied here, not moved.
  for (const auto& group : groups) all.insert(all.end(), group.begin(), group.end());
  return all;
}

// Splits a section in two: its side files go to the end of files, its text is returned. The
// explicit move is needed because a member of a local object is not moved by a plain return.
std::string Take(SectionTexts piece, std::vector<NamedText>& files) {
  files.insert(files.end(), std::make_move_iterator(piece.side_files.begin()),
               std::make_move_iterator(piece.side_files.end()));
  return std::move(piece.text);
}

ContextText TakeContext(SectionTexts piece, std::vector<NamedText>& files) {
  // Taken out first, because the next line moves the whole piece into Take, and the checks would
  // go with it.
  auto checks = std::move(piece.access);
  return {std::move(checks), Take(std::move(piece), files)};
}

BuildResult WriteSiteTexts(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                           const SiteTexts& texts, RejectedCopy rejected,
                           futils::SourceLocation caller) {
  // A tree loads only the modules its files use (Lua among them): the first
  // site that uses one brings it in, once its files are there for a build
  // to see. The Lua search path that sections rewrite ("maps.d/00_lua.map")
  // is Lua's own, written only where Lua loads.
  nginxtools::ModuleSet used = nginxtools::ModulesUsedBy(texts.site_file);
  for (const auto& side : texts.side_files) {
    // The Lua map is left out of the count, so that its presence alone does not bring Lua into the
    // tree.
    if (side.name != kLuaMap) used.merge(nginxtools::ModulesUsedBy(side.text));
  }
  const bool lua = used.contains(nginxtools::kLuaModule);
  std::vector<NamedText> side_files;
  for (const auto& side : texts.side_files) {
    // The map is kept if this site uses Lua or the tree already loads it; otherwise nginx would
    // meet a directive it does not know.
    if (side.name == kLuaMap && !lua && !GlobalConfigs::TreeLoadsLua(site.BasePath)) continue;
    side_files.push_back(side);
  }
  WriteSideFiles(site.BasePath, side_files, caller);
  SaveSiteFile(files, texts.site_file, caller);
  // Has to precede the test: nginx refuses directives of modules that are not loaded.
  if (!used.empty()) (void)GlobalConfigs::LoadModules(!files.live, used);
  BuildResult result = TestSiteFile(site, files, rejected, caller);
  // Set whatever the outcome, so a refused build still returns its text; Kept can drop it.
  result.text = texts.site_file;
  return result;
}

// For a site turned down before its text exists: ok is false and the text stays empty.
BuildResult Refused(const NginxStructs::NginxSingleMainConf& site, std::string error) {
  return {false, std::move(error), site.BasePath, {}};
}

ContextText RootDirectivesText(std::string_view stub_rules, const ContextText& proxy_body) {
  ContextText text(std::string{stub_rules});
  text.Add(proxy_body);
  text.Add(std::string());
  return text;
}

// Clears only the text; ok and error pass through. With kWhenPassed, a failed build loses its
// text.
BuildResult Kept(BuildResult result, KeepText keep) {
  if (keep == KeepText::kNever || (keep == KeepText::kWhenPassed && !result.ok)) {
    result.text.clear();
  }
  return result;
}

// A location runs one access_by_lua handler, and its own replaces the one inherited from the
// server. So the server's checks have to be repeated wherever the location brings its own, and
// several checks must be merged into one block.
LocationAccess RootAccess(const ContextText& server_level, std::string_view gate,
                          const ContextText& body, std::string_view tag) {
  // The gate goes in front of the body's own checks.
  ContextText own;
  if (!gate.empty()) own.Add(LuaFileCheck(std::string(gate)));
  own.Add(body);
  const std::size_t own_checks = own.Checks().size();
  // Without checks of its own the location inherits the server's handler, so nothing is added.
  if (own_checks == 0) return {body.Render("\t"), std::string()};
  const std::vector<AccessCheck> server = server_level.RenderedChecks("\t");
  // A single check needs no merging. If there is a gate, the gate is that check and gets its own
  // directive; if not, it belongs to the body, whose rendering already holds it.
  if (server.empty() && own_checks == 1) {
    return {body.Render("\t"),
            gate.empty() ? std::string() : fmt::format("\t\taccess_by_lua_file {};", gate)};
  }
  // Reached, for example, by a gate plus one check in the body, or by a gate alone under a server
  // that has checks. The second text is then only an nginx comment.
  return {own.Render("\t", server),
          fmt::format("#\t\t{} access checks of the server and the gate run in the access block "
                      "of the include below",
                      tag)};
}

}  // namespace nginxsites
