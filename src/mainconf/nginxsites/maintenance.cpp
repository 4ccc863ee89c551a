#include "mainconf/nginxsites/maintenance.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/Templates/Templates.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/sitehooks/head.h"

namespace nginxsites {
namespace {

constexpr std::int64_t kMaintenancePage = 901;
constexpr const char* kWebUser = "www-data";

}  // namespace

NginxStructs::NginxSingleMainConf MaintenanceSite(bool staging,
                                                  NginxStructs::NginxSingleMainConf site) {
  const std::string tag = futils::GetCalleRuntime();
  const auto files = BeginSiteWrite(staging, site);
  const auto head = ConfiguratorFirstSection::Build(site);

  std::string text;
  if (!head.ok()) {
    text = HeadErrorText(head.error->text(), head.text);
  } else {
    const std::string top = futils::Root(kMaintenanceDir);
    const std::string dir = fmt::format("{}/{}", top, site.ID);
    futils::CreateDir(top);
    futils::ChownFolder(top, kWebUser, kWebUser);
    futils::CreateDir(dir);
    futils::ChownFolder(dir, kWebUser, kWebUser);

    const std::string page = Templates::SaveTemplate(kMaintenancePage, site);
    const std::string copy = dir + "/maintenance.html";
    rplog::Debug("Copy {} to {}", page, copy);
    // The page is outside the tree, but the site is nothing without it.
    if (auto copied = futils::ReplaceFileWithCopy(page, copy); !copied) {
      rplog::Error("{} {}", tag, copied.error().text());
      files.journal->Fail(copied.error());
    }
    futils::ChownFile(copy, kWebUser, kWebUser);

    const std::string waf_off = site.ModuleModSecurity ? "\t\tmodsecurity off;" : "";
    text = JoinEntries({
        head.text,
        fmt::format("\tinclude {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID),
        "",
        fmt::format("\troot {};", dir),
        "",
        sitehooks::LetsEncryptLocation(site),
        "\tlocation / {",
        waf_off,
        "\t\treturn 503; # Service Unavailable",
        "\t}",
        "",
        "\terror_page 503 @maintenance;",
        "\tlocation @maintenance {",
        fmt::format("#\tTemplate Source [{}]", futils::CommentSafe(page)),
        waf_off,
        "\t\trewrite ^(.*)$ /maintenance.html break;",
        "\t}",
        "",
        "\tlocation ~* \\.(css|js|jpg|jpeg|png|gif|ico|svg)$ {",
        waf_off,
        "\t\taccess_log off;",
        "\t\tlog_not_found off;",
        "\t\texpires max;",
        "\t}",
        "",
        "}",
        "",
    });
  }

  SaveSiteFile(files, text);
  TestSiteFile(site, files);
  site.BuildedConf = text;
  return site;
}

}  // namespace nginxsites
