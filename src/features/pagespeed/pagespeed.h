// The http-level files of nginx's PageSpeed module: "pagespeed.conf" (file
// cache, statistics and admin paths, the URL signing key) and the list of
// canonical JavaScript libraries it includes. The main configuration build
// and the site writers call these with their staging flag; any thread.
#pragma once

#include <string>
#include <string_view>

namespace pagespeed {

// The setting that holds the URL signing key (drawn once per appliance).
inline constexpr std::string_view kUrlSigningKeySetting = "PageSpeedUrlSigningKey";

// The 36 lines of "pagespeed.conf" for the tree at `base`, with the
// rebeaconing key and the URL signing key; ends with the include of
// "<base>/pagespeed_libraries.conf" and two newlines.
std::string GlobalConfText(const std::string& base, std::string_view system_id,
                           std::string_view signing_key);

// Writes "pagespeed.conf" of the staging or live tree, mode 0640 group
// www-data from its creation: it carries the signing key.
void GlobalConf(bool staging);

// The decoded library list: "pagespeed Library <size> <hash> //<url>;" lines.
std::string LibraryText();

// Writes "pagespeed_libraries.conf" of the staging or live tree.
void Library(bool staging);

}  // namespace pagespeed
