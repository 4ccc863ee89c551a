// Calls of the server-block head into the subsystems above the site model:
// the TLS section and the ACME location (certificates), the WAF switch, the
// per-site feature pieces (load guard, status server, browser challenge,
// expert cache) and the per-site helpers of the main configuration package
// (proxy binding, port-80 server, redirect rule). The daemon fills them at
// start-up; until then each answers what its feature being off gives.
#pragma once

#include <fmt/core.h>

#include <string>

#include "core/futils/hook.h"
#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace sitehooks {

using Site = NginxStructs::NginxSingleMainConf;

// Build of SSLDirectives: the TLS section of the site's server block.
inline futils::Hook<std::string(const Site&)> SSLDirectives{
    "SSLDirectives.Build", [](const Site&) { return std::string("#\tNo ports using SSL!"); }};

// Path of aLetsEncrypt: the ACME http-01 challenge location.
inline futils::Hook<std::string(const Site&)> LetsEncryptLocation{
    "aLetsEncrypt.Path",
    [](const Site&) { return std::string("#\tACME challenge location not available"); }};

// InConfig of ConfiguratorModSecurity: the server-level WAF lines and the
// site loader they name, for the writer.
inline futils::Hook<nginxsites::SectionTexts(const Site&)> ModSecurityInConfig{
    "ConfiguratorModSecurity.InConfig", [](const Site&) {
      return nginxsites::SectionTexts{"#\tWAF not available", {}};
    }};

// Build of SysGuard: the load guard lines, empty when off.
inline futils::Hook<std::string(const Site&)> SysGuard{"SysGuard.Build",
                                                       [](const Site&) { return std::string(); }};

// Build of DebugServer: the include line of the site's status server and
// its file, for the writer.
inline futils::Hook<nginxsites::SectionTexts(const Site&)> DebugServer{
    "DebugServer.Build", [](const Site&) {
      return nginxsites::SectionTexts{"#\tStatus server not available", {}};
    }};

// Head of JsBC: the browser-challenge head of the server block.
inline futils::Hook<std::string(const Site&)> JsBCHead{
    "JsBC.Head", [](const Site&) { return std::string("#\tBrowser challenge not available"); }};

// PerSiteExpertCache of ConfiguratorCaches: the server-level expert cache.
inline futils::Hook<std::string(const Site&)> PerSiteExpertCache{
    "ConfiguratorCaches.PerSiteExpertCache",
    [](const Site&) { return std::string("#\tExpert cache not available"); }};

// The per-site helpers of GlobalConfigs (filled by GlobalConfigs::RegisterHooks).
inline futils::Hook<std::string(const Site&)> Bind{
    "GlobalConfigs.Bind", [](const Site&) { return std::string("#\tNo proxy binding"); }};
inline futils::Hook<std::string(const Site&)> ListenPortForceHttp{
    "GlobalConfigs.ListenPortForceHttp", [](const Site& site) {
      return fmt::format("#\tNot Port found for the redirect, assume default\n\tlisten 80{};",
                         site.IsDefault == 1 ? " default_server" : "");
    }};
inline futils::Hook<futils::Result<std::string>(const Site&)> Redirect80To443ServerNames{
    "GlobalConfigs.Redirect80To443ServerNames", [](const Site&) -> futils::Result<std::string> {
      return futils::Fail("Port-80 server names not available");
    }};
inline futils::Hook<futils::Result<std::string>(const Site&)> RedirectUri{
    "GlobalConfigs.RedirectUri", [](const Site& site) -> futils::Result<std::string> {
      return futils::Fail(fmt::format("No  redirect queries ({})", site.RedirectQueries));
    }};

}  // namespace sitehooks
