// What every site-type writer does around its own text: choose the tree
// (staging or live), keep the staging tree down to the one site being
// built, write the server file whole, let nginx test the main
// configuration of that tree, and keep the live tree passing that test
// whatever the build did. The writers differ only in the text.
//
//   auto files = nginxsites::BeginSiteWrite(staging, site);
//   const auto in = Read(staging, site);  // the type's reads and side effects
//   return nginxsites::WriteSiteTexts(site, files, Texts(site, in));
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "core/futils/caller.h"
#include "core/futils/journal.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/access.h"
#include "sites/nginxsites/sidefiles.h"

namespace nginxsites {

inline constexpr std::string_view kLiveTree = "/etc/nginx";
inline constexpr std::string_view kStagingTree = "/etc/nginx-temp/builder";
inline constexpr std::string_view kFailedConfigDir = "/etc/nginx-failed-config";

struct SiteFiles {
  std::string main_conf;  // <BasePath>/nginx.conf, the configuration nginx tests
  std::string site_file;  // <BasePath>/reverse.d/0-<id>.conf (stream.d for a stream site)
  bool live = false;
  // Every file the build writes, copies or removes below its tree (side
  // files of lower packages too), kept as it was until TestSiteFile.
  std::unique_ptr<futils::WriteJournal> journal;
};

// Sets BasePath (the Root-prefixed tree) and, for a staging build, empties
// the staging "reverse.d" ("stream.d" for a stream site) of its regular
// files, so that the staging test sees this site alone; then opens the
// build's journal of the tree. The caller holds the staging lock and keeps
// the returned files until the build ends.
SiteFiles BeginSiteWrite(bool staging, NginxStructs::NginxSingleMainConf& site, bool stream = false,
                         futils::SourceLocation caller = futils::SourceLocation::current());

// Entries joined with "\n", no line break after the last one.
std::string JoinEntries(const std::vector<std::string>& entries);

// The file of a site whose server-block head failed: the error, the head
// text as returned and the closing mark.
std::string HeadErrorText(std::string_view error, std::string_view head,
                          futils::SourceLocation caller = futils::SourceLocation::current());

// Logs "<tag> Saving <file> [OK]" and replaces the site file whole (a
// concurrent test of the other tree never reads half a file). A failed
// write is logged and fails the build in TestSiteFile.
void SaveSiteFile(const SiteFiles& files, std::string_view text,
                  futils::SourceLocation caller = futils::SourceLocation::current());

// Whether a failed test leaves the tested nginx.conf and the site file in
// "/etc/nginx-failed-config" for the administrator.
enum class RejectedCopy { kNone, kKeep };

// Sets the tested main configuration and the site file (below its place in
// the tree `base`) aside in "/etc/nginx-failed-config" for the
// administrator.
void KeepFailedConfig(const std::string& main_conf, const std::string& site_file,
                      const std::string& base,
                      futils::SourceLocation caller = futils::SourceLocation::current());

using SitesBuilder::BuildResult;

// The end of every build. A write of the build that failed fails the site
// with that write's error. Otherwise nginx tests the main configuration
// (unless the record's ForceNoCheck) and a failed test fails the site with
// nginx's message. A live build that failed puts every file it changed back
// as it was (removes the ones it made) and, after a failed test, tests the
// tree again: the live tree passes nginx's test after every build whenever
// it passed before. The result's text is left to the caller.
// Within a whole rebuild (LiveBatch) a live build that wrote its files is
// not tested here: it counts as passed and the batch tests the tree.
BuildResult TestSiteFile(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                         RejectedCopy rejected = RejectedCopy::kNone,
                         futils::SourceLocation caller = futils::SourceLocation::current());

// What a site type's generator returns: the server file and its side files.
struct SiteTexts {
  std::string site_file;
  std::vector<NamedText> side_files;  // written before the server file, in order
};

// `texts` with `first` (the side files of the read step) before its own.
SiteTexts WithSideFiles(std::vector<NamedText> first, SiteTexts texts);

// The side files of a site's read steps, group after group, for WithSideFiles.
std::vector<NamedText> JoinSideFiles(std::initializer_list<std::vector<NamedText>> groups);

// The text of a read step's `piece`; its side files go to the end of `files`.
std::string Take(SectionTexts piece, std::vector<NamedText>& files);

// Take with the piece's access checks in front of its text, for the
// sections that bring checks.
ContextText TakeContext(SectionTexts piece, std::vector<NamedText>& files);

// The one write of every site type: the side files (WriteSideFiles), the
// server file, then TestSiteFile. `site` gives BasePath, ID and
// ForceNoCheck.
BuildResult WriteSiteTexts(const NginxStructs::NginxSingleMainConf& site, const SiteFiles& files,
                           const SiteTexts& texts, RejectedCopy rejected = RejectedCopy::kNone,
                           futils::SourceLocation caller = futils::SourceLocation::current());

// A build that ends before anything is written (a refused value).
BuildResult Refused(const NginxStructs::NginxSingleMainConf& site, std::string error);

// Which outcome of a build hands the server text back to the registry.
enum class KeepText { kAlways, kWhenPassed, kNever };

// The result with its text dropped where `keep` says so.
BuildResult Kept(BuildResult result, KeepText keep);

// The text of "root-directives/<id>.conf", which location / includes: the
// site's stub module rules (`stub_rules`) and `proxy_body`, each ending with
// a line break.
ContextText RootDirectivesText(std::string_view stub_rules, const ContextText& proxy_body);

// The build of a type whose reader may refuse the site: BeginSiteWrite, then
// `read(site, files)` (a Result of the type's inputs; the record takes its
// defaults), then `generate(site, inputs)` and WriteSiteTexts, or Refused
// with nothing written.
template <class Read, class Generate>
BuildResult BuildSite(bool staging, NginxStructs::NginxSingleMainConf site, Read read,
                      Generate generate, bool stream = false) {
  const SiteFiles files = BeginSiteWrite(staging, site, stream);
  const auto in = read(site, files);
  return in ? WriteSiteTexts(site, files, generate(site, *in)) : Refused(site, in.error().text());
}

// The access of a location / that has checks of its own: the gate (`gate`
// the path of its file, empty when off) and those of `body`, the
// root-directives text the location includes. nginx runs a location's own
// access handler instead of the server's, so the checks of `server_level`
// (as its text holds them) run first in the location's block, then the
// gate, then the body's. A location with a single check and a server
// without any keeps that check's line.
struct LocationAccess {
  std::string body;       // the root-directives text
  std::string gate_line;  // entry of location / where the gate goes
};
LocationAccess RootAccess(const ContextText& server_level, std::string_view gate,
                          const ContextText& body, std::string_view tag);

}  // namespace nginxsites
