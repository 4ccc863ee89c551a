/*
 * Generates the nginx server block that answers 200 on a site's own unix socket and reports its id
 * and configuration time in headers. Build returns an include line and the named files to go with
 * it, the access map's files ahead of the server's own, and leaves writing them to the caller; the
 * socket directory, though, it creates itself. A site without host names gets a comment and a
 * removal instead, unless it is the default site.
 */
#include "features/DebugServer/DebugServer.h"

#include <fmt/format.h>

#include <vector>

#include "control/nginxtools/nginxtools.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/head.h"

namespace DebugServer {
namespace {

using NginxStructs::kDefaultSite;

}  // namespace

nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  // Relative to the site's BasePath; the removal, the written file and the include line share this
  // name and so stay in step. Site 12 gives root-directives/ServerDebug.12.conf.
  const std::string name = fmt::format("root-directives/ServerDebug.{}.conf", site.ID);
  const std::string sockets = futils::Root(kSocketDir);
  futils::CreateDir(sockets);
  futils::ChownFile(sockets, "www-data", "www-data");

  if (site.Type != kDefaultSite && site.ServerNamesAll.empty()) {
    // A line break in the site name would end the comment and turn the rest into configuration:
    // "shop\n}" has to come out as "shop }". The removal clears a file left from when the site
    // still had names.
    return {fmt::format("# No ServerNames for {}", futils::CommentSafe(site.Servicename)),
            {nginxsites::NamedText::Removal(name)}};
  }
  nginxsites::SectionTexts access = ConfiguratorMaps::StreamAccess(site);
  // Joined with line breaks further down. An empty ServerNamesAll or access text therefore leaves
  // an empty line, not a missing one. Id and time go out through two header directives, each with
  // its own quoting.
  std::vector<std::string> lines{
      "#\t ---------------------------- Used For Debug status ---------------------------------",
      fmt::format("#\t Server block --------------- [{}]", tag),
      "server {",
      ConfiguratorFirstSection::UpstreamNameTag(site),
      fmt::format("\tadd_header X-Config-ID {};", site.ID),
      fmt::format("\tadd_header X-Config-Time {};", futils::NginxQuote(site.TimeTempString)),
      fmt::format(
          "\tmore_set_headers {};",
          futils::NginxSingleQuote(fmt::format("X-Config-ID: {}", site.ID)) + " " +
              futils::NginxSingleQuote(fmt::format("X-Config-Time: {}", site.TimeTempString))),
      fmt::format("\tlisten unix:{}/{}.sock;", sockets, site.ID),
      site.ServerNamesAll,
      nginxsites::StandAloneText(access),
  };
  // nginx refuses a configuration that holds a directive it does not know, so this line depends on
  // ModSecurityCanBeOn.
  if (nginxtools::ModSecurityCanBeOn(site.ModuleModSecurity)) lines.push_back("\tmodsecurity off;");
  lines.push_back("\taccess_log   off;");
  lines.push_back("\tlocation / {");
  lines.push_back("\t\treturn 200;");
  lines.push_back("\t}");
  lines.push_back("");
  lines.push_back("}");
  lines.push_back(
      "#\t ---------------------------- ---------------------------- ----------------------------");
  // The empty last element makes the joined text end with a line break.
  lines.push_back("");

  // The access map before the server that reads it.
  std::vector<nginxsites::NamedText> files = std::move(access.side_files);
  // The access files were moved out above, which is fine only because StandAloneText has already
  // read access for the server block.
  files.emplace_back(name, fmt::format("{}", fmt::join(lines, "\n")), 0644, tag);
  return {fmt::format("include {}/{};", site.BasePath, name), std::move(files)};
}

void RegisterHooks() { sitehooks::DebugServer.Set(&Build); }

}  // namespace DebugServer
