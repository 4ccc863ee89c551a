/*
 * Keeps the table that maps a Section to the hook producing its configuration text. Start-up code
 * fills entries through SetSectionWriter, and the site writers read them through ReadSection or
 * SectionText. Both sides reach the table through At, which indexes it by the enumerator's value.
 */
#include "sites/sitehooks/features.h"

#include <iterator>
#include <utility>

namespace sitehooks {
namespace {

using Writer = futils::Hook<nginxsites::SectionTexts(const NginxStructs::NginxSingleMainConf&)>;

nginxsites::SectionTexts Off(const NginxStructs::NginxSingleMainConf&) { return {}; }

// In the order of Section, each under the name of the function that fills it.
Writer& At(Section section) {
  // Built on the first call, so a writer can be set from other static initialisers.
  static Writer writers[] = {
      {"ConfiguratorUserAgents.DenyDirectives", Off},
      {"ConfiguratorURLsFilter.BlockingList", Off},
      {"ConfiguratorURLsFilter.AllowedExtensions", Off},
      {"ConfiguratorURLsFilter.RedirectsUrls", Off},
      {"ConfiguratorGeoIP.Build", Off},
      {"ConfiguratorReputation.Build", Off},
      {"GenericHarden.Build", Off},
      {"ProxyBuffering.Build", Off},
      {"ConfiguratorPageSpeed.Build", Off},
      {"ConfiguratorDefaultPaths.Build", Off},
      {"ConfiguratorGZIP.Build", Off},
      {"LargeFiles.Optimize", Off},
      {"RewriteDirectives.Build", Off},
      {"TrapFiles.Build", Off},
      {"ConfiguratorCaches.EnforceBrowsers", Off},
      {"FingerPrinting.Build", Off},
  };
  // Guards the length, 15 + 1 = 16 entries, but not the order: a new Section needs the same
  // position in both lists.
  static_assert(std::size(writers) == static_cast<std::size_t>(Section::kFingerPrinting) + 1);
  return writers[static_cast<std::size_t>(section)];
}

}  // namespace

void SetSectionWriter(Section section, SectionWriter writer) { At(section).Set(std::move(writer)); }

SectionWriter TextOnly(std::function<std::string(const NginxStructs::NginxSingleMainConf&)> text) {
  return [text = std::move(text)](const NginxStructs::NginxSingleMainConf& site) {
    return nginxsites::SectionTexts{text(site), {}};
  };
}

nginxsites::SectionTexts ReadSection(Section section,
                                     const NginxStructs::NginxSingleMainConf& site) {
  return At(section)(site);
}

std::string SectionText(Section section, const NginxStructs::NginxSingleMainConf& site,
                        std::vector<nginxsites::NamedText>& side_files) {
  auto read = At(section)(site);
  // Appending keeps the side files that earlier sections have put into the caller's list.
  side_files.insert(side_files.end(), std::make_move_iterator(read.side_files.begin()),
                    std::make_move_iterator(read.side_files.end()));
  return std::move(read.text);
}

}  // namespace sitehooks
