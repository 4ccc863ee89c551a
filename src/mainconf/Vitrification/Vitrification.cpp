/*
 * Turns a site record into an nginx server file that serves static pages, and hands it to the
 * shared site writer. Build calls BeginSiteWrite first because that fills in the record's
 * BasePath, which the include line needs; Read then gathers the parts and Texts joins them.
 */
#include "mainconf/Vitrification/Vitrification.h"

#include <fmt/format.h>

#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/sitehooks/head.h"

namespace Vitrification {

Inputs Read(const NginxStructs::NginxSingleMainConf& site) {
  Inputs in;
  in.side_files.push_back(ConfiguratorMaps::LocalDomains(site));
  in.head = ConfiguratorFirstSection::Build(site);
  // After a failed head acme stays empty, and Texts returns before using it.
  if (in.head.ok()) in.acme = sitehooks::LetsEncryptLocation(site);
  return in;
}

nginxsites::SiteTexts Texts(const NginxStructs::NginxSingleMainConf& site, const Inputs& in) {
  if (!in.head.ok()) {
    std::string text = nginxsites::HeadErrorText(in.head.error->text(), in.head.text);
    return nginxsites::WithSideFiles(in.side_files, {std::move(text), in.head.side_files});
  }
  // Doubled braces are fmt escapes. For site 9 the variables become $known_host9 and $docroot9, so
  // each site has its own pair.
  std::vector<std::string> l{
      in.head.text,
      fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
      fmt::format("\tif ($known_host{} = 0) {{ return 404; }}", site.ID),
      fmt::format("\troot $docroot{};", site.ID),
      "\tindex index.html;",
      in.acme,
      "\tlocation / { try_files $uri $uri/ /index.html; }",
      "",
  };
  for (auto& entry : nginxsites::AssetsLocation(site)) l.push_back(std::move(entry));
  l.emplace_back("}");
  // The empty last entry makes the joined text end with a newline after the brace.
  l.emplace_back("");
  return nginxsites::WithSideFiles(in.side_files, {nginxsites::JoinEntries(l), in.head.side_files});
}

nginxsites::BuildResult Build(bool staging, NginxStructs::NginxSingleMainConf site) {
  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  return nginxsites::WriteSiteTexts(site, files, Texts(site, Read(site)));
}

}  // namespace Vitrification
