#include "mainconf/Vitrification/Vitrification.h"

#include <fmt/format.h>

#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/sitehooks/head.h"

namespace Vitrification {

NginxStructs::NginxSingleMainConf Build(bool staging, NginxStructs::NginxSingleMainConf site) {
  const nginxsites::SiteFiles files = nginxsites::BeginSiteWrite(staging, site);
  ConfiguratorMaps::LocalDomains(site);

  const auto head = ConfiguratorFirstSection::Build(site);
  std::string text;
  if (!head.ok()) {
    text = nginxsites::HeadErrorText(head.error->text(), head.text);
  } else {
    text = nginxsites::JoinEntries({
        head.text,
        fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
        fmt::format("\tif ($known_host{} = 0) {{ return 404; }}", site.ID),
        fmt::format("\troot $docroot{};", site.ID),
        "\tindex index.html;",
        sitehooks::LetsEncryptLocation(site),
        "\tlocation / { try_files $uri $uri/ /index.html; }",
        "",
        "\tlocation ~* \\.(css|js|jpg|jpeg|png|gif|ico|svg)$ {",
        site.ModuleModSecurity ? "\t\tmodsecurity off;" : "",
        "\t\taccess_log off;",
        "\t\tlog_not_found off;",
        "\t\texpires max;",
        "\t}",
        "",
        "}",
        "",
    });
  }
  nginxsites::SaveSiteFile(files, text);
  site.BuildedConf = text;
  nginxsites::TestSiteFile(site, files);
  return site;
}

}  // namespace Vitrification
