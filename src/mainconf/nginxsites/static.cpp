/*
 * Builds the nginx configuration of a site that serves files from its own web directory.
 * ReverseLocalHTML hands BuildSite two steps: ReadStatic calls the features, fills the web
 * directory and may alter the site, and StaticTexts turns the collected StaticInputs into the site
 * file and its side files. The site file holds the redirect servers, an optional port-80 server,
 * the debug server and the production server, in that order.
 */
#include "mainconf/nginxsites/static.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/root.h"
#include "core/log/log.h"
#include "features/ConfiguratorMaps/ConfiguratorMaps.h"
#include "mainconf/GlobalConfigs/services.h"
#include "mainconf/nginxsites/skeleton.h"
#include "mainconf/nginxsites/staticdav.h"
#include "mainconf/nginxsites/staticweb.h"
#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/ConfiguratorProxyBlock/ConfiguratorProxyBlock.h"
#include "sites/Locations/Locations.h"
#include "sites/sitehooks/features.h"
#include "sites/sitehooks/head.h"
#include "sites/sitehooks/proxy.h"

namespace nginxsites {

namespace {

// Extensions and rewrites keep their default of on, reputation its default of off. Reading and
// layout both have to use this constant. With acme_hook off, the production server takes its
// challenge location from LetsEncryptPath, as the port-80 server does.
constexpr SkeletonShape kStaticShape{.limit_conn = true, .acme_hook = false};

std::string HeaderInclude(const NginxStructs::NginxSingleMainConf& site) {
  return fmt::format("include {}/root-directives/RemoveHeaders.{}.conf;", site.BasePath, site.ID);
}

// The web directory, checked, prepared and filled from the site's archive.
futils::Result<> PrepareContent(NginxStructs::NginxSingleMainConf& site, const std::string& tag) {
  // Has to come first: the steps below unpack into this directory and change the owner of
  // everything in it.
  if (auto allowed = AcceptWebDirectory(site); !allowed) return allowed.error();
  const std::string web_directory = futils::Root(site.WebDirectory);
  PrepareWebDirectory(site);
  // No archive counts as success: the site serves what the directory already holds.
  if (!HasWebContent(site)) return {};
  if (auto unpacked = UnpackWebContent(site, web_directory); !unpacked) {
    const std::string error =
        fmt::format("Unable to uncompress data to {} {}", web_directory, unpacked.error().text());
    rplog::Error("{}", error);
    return futils::Fail(error);
  }
  // Unlike a failed unpacking, a failed change of owner is only logged and the build goes on.
  if (auto owned = futils::ChownRecursive(web_directory, "www-data", "www-data"); !owned) {
    rplog::Warn("{} {}", tag, owned.error().text());
  }
  return {};
}

// Only for sites with Redirect80To443 set to 1, since ReadStatic fills listen_http and
// redirect_rule for no others.
void AppendPortEightyServer(std::vector<std::string>& e,
                            const NginxStructs::NginxSingleMainConf& site, const StaticInputs& in,
                            const std::string& tag) {
  e.emplace_back("#\t-------------------- Return a 301 to https --------------------");
  e.emplace_back("server {");
  e.push_back(fmt::format("#\t{}", tag));
  e.push_back(ConfiguratorFirstSection::UpstreamNameTag(site));
  e.push_back(in.listen_http);
  e.push_back(site.ServerNames);
  e.push_back(in.waf_in_config);
  e.push_back(ConfiguratorFirstSection::LetsEncryptPath(site));
  e.push_back("\t" + HeaderInclude(site));
  e.emplace_back("\tlocation / {");
  if (site.DenyAccess == 1) e.emplace_back("\t\tdeny all;");
  const auto& rule = in.redirect_rule;
  // The error text goes into a comment line, where a raw line break would turn its rest into
  // directives.
  if (!rule) e.push_back(fmt::format("#\t{}", futils::CommentSafe(rule.error().text())));
  // A failed rule, or one of four characters or fewer, falls back to the plain redirect that keeps
  // host and path.
  e.push_back(rule && rule->size() > 4 ? *rule : "\t\treturn 301 https://$host$request_uri;");
  for (const char* entry : {"\t}", "}", "", ""}) e.emplace_back(entry);
}

// The production server; returns the root-directives text, which carries
// the access block of location / when the gate runs with other checks.
std::string AppendProductionServer(std::vector<std::string>& e,
                                   const NginxStructs::NginxSingleMainConf& site,
                                   const StaticInputs& in, const std::string& tag) {
  const std::string web_directory = futils::Root(site.WebDirectory);
  ContextText s;
  s.Add(ProductionOpening(site, tag));
  s.Add(in.waf_in_config);
  AppendLocalServerLevel(s, site, in.base, in.features, kStaticShape, HeaderInclude(site));
  s.Add("\tindex index.htm index.html;");
  s.Add(fmt::format("\troot {};", futils::NginxQuote(web_directory)));
  // Matches /index.php as well as /index.php/info. No PHP handler exists in this server, so
  // without the 404 location / would send the script's source as a file.
  for (const char* entry : {"\tlocation ~ [^/].php(/|$) {", "\t\t\treturn 404;", "\t}"}) {
    s.Add(entry);
  }
  s.Add(fmt::format("#\tWebDavEnabled = {} ({})", site.WebDavEnabled,
                    futils::CommentSafe(site.WebDavUser)));
  s.Add(in.webdav);
  s.Add(fmt::format("#\t\t{} FingerPrinting={}", tag, site.FingerPrinting));
  s.Add(in.fingerprinting);
  s.Add(in.locations);
  e.push_back(s.Render("\t"));

  const std::string gate = site.JsBC != 0 ? futils::Root("/etc/nginx/lua/access_gate.lua") : "";
  // Runs after the last Add, so that it sees the checks of the whole server. It gives the gate
  // line for location / and the body of the root-directives file.
  auto access =
      RootAccess(s, gate, RootDirectivesText(site.StubModulesRules, in.base.proxy_body), tag);
  for (auto& entry :
       LocalRootLocation("#\t\tnginxsites.ReverseLocalHTML(3384)", HeaderInclude(site))) {
    e.push_back(std::move(entry));
  }
  e.push_back(std::move(access.gate_line));
  // Has to name the same file that StaticTexts hands to the writer: ID 12 gives
  // root-directives/12.conf in both places.
  e.push_back(fmt::format("\t\tinclude {}/root-directives/{}.conf;", site.BasePath, site.ID));
  for (const char* entry : {"\t\ttry_files $uri $uri/ =404;", "\t}", "", "}"}) {
    e.emplace_back(entry);
  }
  return std::move(access.body);
}

}  // namespace

// A failure in PrepareContent ends the build before the server features are called, but the tree's
// caches and PageSpeed files have been written by then.
futils::Result<StaticInputs> ReadStatic(bool staging, NginxStructs::NginxSingleMainConf& site) {
  const std::string tag = futils::GetCalleRuntime();
  StaticInputs in;
  in.base = ReadLocalSiteBase(staging, site, kStaticShape);
  in.redirect_servers = ConfiguratorFirstSection::ServersBlockRedirects(site);
  in.waf_in_config = Take(sitehooks::ModSecurityInConfig(site), in.side_files);
  if (site.Redirect80To443 == 1) {
    in.listen_http = sitehooks::ListenPortForceHttp(site);
    in.redirect_rule = sitehooks::RedirectUri(site);
  }
  in.debug_server = Take(sitehooks::DebugServer(site), in.side_files);
  if (auto prepared = PrepareContent(site, tag); !prepared) return prepared.error();
  in.features = ReadServerFeatures(staging, site, kStaticShape);
  // A user name or password under three characters turns WebDAV off: "ab" does, "abc" does not.
  // The site is changed through the reference, so the caller sees the 0 too.
  if (site.WebDavUser.size() < 3 || site.WebDavPassword.size() < 3) site.WebDavEnabled = 0;
  if (site.WebDavEnabled == 1) in.webdav = WebDavLocation(site, futils::Root(site.WebDirectory));
  in.fingerprinting = TakeContext(sitehooks::ReadSection(sitehooks::Section::kFingerPrinting, site),
                                  in.features.side_files);
  in.locations = Locations::Build(site);
  return in;
}

SiteTexts StaticTexts(const NginxStructs::NginxSingleMainConf& site, const StaticInputs& in) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<std::string> e{"", in.redirect_servers};
  if (site.Redirect80To443 == 1) AppendPortEightyServer(e, site, in, tag);
  for (const std::string& entry : {std::string(), in.debug_server, std::string(), std::string()}) {
    e.push_back(entry);
  }
  std::string root_directives = AppendProductionServer(e, site, in, tag);
  // The side files keep the order base, filters, the type's own, features; the root-directives
  // file is given with the site text.
  return WithSideFiles(
      JoinSideFiles(
          {in.base.side_files, in.base.filters.side_files, in.side_files, in.features.side_files}),
      {JoinEntries(e),
       {{fmt::format("root-directives/{}.conf", site.ID), std::move(root_directives)}}});
}

// Takes the site by value, so what ReadStatic changes in it does not reach the caller's copy.
BuildResult ReverseLocalHTML(bool staging, NginxStructs::NginxSingleMainConf site) {
  return BuildSite(
      staging, std::move(site),
      [staging](NginxStructs::NginxSingleMainConf& s, const SiteFiles&) {
        return ReadStatic(staging, s);
      },
      StaticTexts);
}

}  // namespace nginxsites
