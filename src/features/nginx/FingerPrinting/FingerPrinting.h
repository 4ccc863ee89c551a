// The fingerprint bot check of a site: visitors without the cookie
// "visitorId" are sent through a short interstitial page that fingerprints
// the browser, unless the daemon (route "/botnet-detector" on its socket)
// says they need not be. The check fails open whenever the daemon cannot
// be asked. The reverse-proxy and static writers call Build through
// sitehooks::Section::kFingerPrinting; the start-up pass calls CheckSyslogModule.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace FingerPrinting {

// The Lua syslog module's source (module "syslog_unix").
extern const char* const kSyslogModule;

// The site's per-request check (bdtect.<id>.lua) and interstitial page
// (splash.<id>.lua).
std::string CheckScript(const NginxStructs::NginxSingleMainConf& site);
std::string SplashScript(const NginxStructs::NginxSingleMainConf& site);

// With the check on: the server-level access check (a Lua file, in
// `access`) and the fingerprint locations, with the site's two Lua files (always the live paths,
// given to nginx, written only when they changed) and the syslog module when missing as side files
// for the site writer. With it off: a comment and the removal of the two files.
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// Writes the syslog module when it does not exist; an existing one is kept
// whatever it holds.
void CheckSyslogModule();

// Fills sitehooks::Section::kFingerPrinting and NginxSettings::CheckSyslogModule.
void RegisterHooks();

}  // namespace FingerPrinting
