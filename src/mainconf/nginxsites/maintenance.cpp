/*
 * Builds the nginx server file of a site that is down for maintenance. MaintenanceSite opens the
 * chosen tree for writing, ReadMaintenance does the disk work and collects what the text needs,
 * and MaintenanceTexts turns that into the file that WriteSiteTexts stores. The result of the head
 * decides the path in both middle steps: after a failed head no directory or page is made, and the
 * text is an error file instead of a server.
 */
#include "mainconf/nginxsites/maintenance.h"

#include <fmt/format.h>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/Templates/Templates.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/sitehooks/head.h"

namespace nginxsites {
namespace {

constexpr std::int64_t kMaintenancePage = 901;
constexpr const char* kWebUser = "www-data";

}  // namespace

std::string MaintenanceDir(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("{}/{}", futils::Root(kMaintenanceDir), site.ID);
}

MaintenanceInputs ReadMaintenance(const NginxStructs::NginxSingleMainConf& site,
                                  const SiteFiles& files) {
  MaintenanceInputs in;
  in.head = ConfiguratorFirstSection::Build(site);
  // A failed head leaves `page` and `acme` empty; MaintenanceTexts tests the same result first and
  // so never uses them.
  if (!in.head.ok()) return in;
  const std::string top = futils::Root(kMaintenanceDir);
  const std::string dir = MaintenanceDir(site);
  futils::CreateDir(top);
  futils::ChownFolder(top, kWebUser, kWebUser);
  futils::CreateDir(dir);
  futils::ChownFolder(dir, kWebUser, kWebUser);

  in.page = Templates::SaveTemplate(kMaintenancePage, site);
  const std::string copy = dir + "/maintenance.html";
  rplog::Debug("Copy {} to {}", in.page, copy);
  // The page is outside the tree, but the site is nothing without it.
  if (auto copied = futils::ReplaceFileWithCopy(in.page, copy); !copied) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), copied.error().text());
    // Logging alone would let the build pass; the journal entry makes it fail, while the text is
    // still generated.
    files.journal->Fail(copied.error());
  }
  futils::ChownFile(copy, kWebUser, kWebUser);
  in.acme = sitehooks::LetsEncryptLocation(site);
  return in;
}

SiteTexts MaintenanceTexts(const NginxStructs::NginxSingleMainConf& site,
                           const MaintenanceInputs& in) {
  if (!in.head.ok())
    return {HeadErrorText(in.head.error->text(), in.head.text), in.head.side_files};
  // When empty it still takes its place in the list below, so both locations then begin with a
  // blank line instead of the directive.
  const std::string waf_off =
      nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity) ? "\t\tmodsecurity off;" : "";
  // Location / answers 503, error_page catches that status and jumps to @maintenance, and the
  // rewrite there picks /maintenance.html under the root. `break` keeps the request in that
  // location; a new location search would end in location / and its 503 again. As error_page names
  // no other status, the client still gets 503.
  std::vector<std::string> l{
      in.head.text,
      fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
      "",
      fmt::format("\troot {};", MaintenanceDir(site)),
      "",
      in.acme,
      "\tlocation / {",
      waf_off,
      "\t\treturn 503; # Service Unavailable",
      "\t}",
      "",
      "\terror_page 503 @maintenance;",
      "\tlocation @maintenance {",
      fmt::format("#\tTemplate Source [{}]", futils::CommentSafe(in.page)),
      waf_off,
      "\t\trewrite ^(.*)$ /maintenance.html break;",
      "\t}",
      "",
  };
  // A regex location wins over the plain prefix "/", so asset files are served rather than
  // answered with 503.
  for (auto& entry : AssetsLocation(site)) l.push_back(std::move(entry));
  l.emplace_back("}");
  l.emplace_back("");
  return {JoinEntries(l), in.head.side_files};
}

BuildResult MaintenanceSite(bool staging, NginxStructs::NginxSingleMainConf site) {
  // Must come first: it yields the journal in which ReadMaintenance records a failed page copy.
  const auto files = BeginSiteWrite(staging, site);
  const MaintenanceInputs in = ReadMaintenance(site, files);
  return WriteSiteTexts(site, files, MaintenanceTexts(site, in));
}

}  // namespace nginxsites
