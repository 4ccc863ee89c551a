// The per-site feature sections that the site-type writers place into a
// server file: filter maps, reputation, hardening, buffering, PageSpeed,
// default paths, compression, large files, rewrites, trap paths, browser
// caching and fingerprinting. Each writer takes a copy of the site record
// (BasePath set) and returns the text to insert with the side files it
// needs (maps, scripts, removals), which the site writer writes before the
// server file: a writer itself writes nothing. The writers form one table,
// in the order of Section; the daemon fills it at start-up, tests with
// recorders. Until its feature's package fills it, a section answers what
// the feature being off gives: the empty text (and logs once that its
// writer is not available).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace sitehooks {

enum class Section : std::size_t {
  kUserAgentsDeny,         // ConfiguratorUserAgents.DenyDirectives
  kURLsBlockingList,       // ConfiguratorURLsFilter.BlockingList
  kURLsAllowedExtensions,  // ConfiguratorURLsFilter.AllowedExtensions
  kURLsRedirects,          // ConfiguratorURLsFilter.RedirectsUrls
  kGeoIP,                  // ConfiguratorGeoIP.Build
  kReputation,             // ConfiguratorReputation.Build
  kGenericHarden,          // GenericHarden.Build
  kProxyBuffering,         // ProxyBuffering.Build
  kPageSpeed,              // ConfiguratorPageSpeed.Build
  kDefaultPaths,           // ConfiguratorDefaultPaths.Build
  kGZIP,                   // ConfiguratorGZIP.Build
  kLargeFiles,             // LargeFiles.Optimize
  kRewriteDirectives,      // RewriteDirectives.Build
  kTrapFiles,              // TrapFiles.Build
  kEnforceBrowsers,        // ConfiguratorCaches.EnforceBrowsers
  kFingerPrinting,         // FingerPrinting.Build
};

using SectionWriter =
    std::function<nginxsites::SectionTexts(const NginxStructs::NginxSingleMainConf&)>;

// Fills the writer of `section`; an empty function empties it again.
void SetSectionWriter(Section section, SectionWriter writer);

// The writer of a section that needs no side files.
SectionWriter TextOnly(std::function<std::string(const NginxStructs::NginxSingleMainConf&)> text);

// The section's text and side files for `site`.
nginxsites::SectionTexts ReadSection(Section section,
                                     const NginxStructs::NginxSingleMainConf& site);

// The section's text for `site`; its side files go to the end of
// `side_files`, for the writer.
std::string SectionText(Section section, const NginxStructs::NginxSingleMainConf& site,
                        std::vector<nginxsites::NamedText>& side_files);

// BySite of ConfiguratorModSecurity (staging flag, record): the site's WAF
// lines and the WAF's files of the site, for the writer. Off: a comment.
inline futils::Hook<nginxsites::SectionTexts(bool, const NginxStructs::NginxSingleMainConf&)>
    ModSecurityBySite{"ConfiguratorModSecurity.BySite",
                      [](bool, const NginxStructs::NginxSingleMainConf&) {
                        return nginxsites::SectionTexts{"#\tWAF not available", {}};
                      }};

}  // namespace sitehooks
