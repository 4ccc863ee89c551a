// The per-site feature generators that the site-type writers place into a
// server file: filter maps, reputation, hardening, the WAF lines of a site,
// buffering, PageSpeed, default paths, compression, large files, rewrites,
// trap paths, browser caching and fingerprinting. Each takes a copy of the
// site record (BasePath set), writes its own side files and returns the
// text to insert. Until its feature's package registers it, each answers
// what the feature being off gives: the empty text.
#pragma once

#include <string>

#include "core/futils/hook.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace sitehooks {

using FeatureText = futils::Hook<std::string(const NginxStructs::NginxSingleMainConf&)>;

namespace internal {
inline std::string Off(const NginxStructs::NginxSingleMainConf&) { return {}; }
}  // namespace internal

inline FeatureText UserAgentsDeny{"ConfiguratorUserAgents.DenyDirectives", internal::Off};
inline FeatureText URLsBlockingList{"ConfiguratorURLsFilter.BlockingList", internal::Off};
inline FeatureText URLsAllowedExtensions{"ConfiguratorURLsFilter.AllowedExtensions", internal::Off};
inline FeatureText URLsRedirects{"ConfiguratorURLsFilter.RedirectsUrls", internal::Off};
inline FeatureText GeoIP{"ConfiguratorGeoIP.Build", internal::Off};
inline FeatureText Reputation{"ConfiguratorReputation.Build", internal::Off};
inline FeatureText GenericHarden{"GenericHarden.Build", internal::Off};
inline FeatureText ProxyBuffering{"ProxyBuffering.Build", internal::Off};
inline FeatureText PageSpeed{"ConfiguratorPageSpeed.Build", internal::Off};
inline FeatureText DefaultPaths{"ConfiguratorDefaultPaths.Build", internal::Off};
inline FeatureText GZIP{"ConfiguratorGZIP.Build", internal::Off};
inline FeatureText LargeFiles{"LargeFiles.Optimize", internal::Off};
inline FeatureText RewriteDirectives{"RewriteDirectives.Build", internal::Off};
inline FeatureText TrapFiles{"TrapFiles.Build", internal::Off};
inline FeatureText EnforceBrowsers{"ConfiguratorCaches.EnforceBrowsers", internal::Off};
inline FeatureText FingerPrinting{"FingerPrinting.Build", internal::Off};

// BySite of ConfiguratorModSecurity (staging flag, record): the site's WAF
// lines. Off: a comment.
inline futils::Hook<std::string(bool, const NginxStructs::NginxSingleMainConf&)> ModSecurityBySite{
    "ConfiguratorModSecurity.BySite", [](bool, const NginxStructs::NginxSingleMainConf&) {
      return std::string("#\tWAF not available");
    }};

}  // namespace sitehooks
