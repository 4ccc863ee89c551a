/*
 * Builds a site's file-transfer lines from its switch, its type and nginx's build features, and
 * hands the builder to the site writers as a section hook.
 */
#include "features/LargeFiles/LargeFiles.h"

#include "control/nginxtools/nginxtools.h"
#include "sites/nginx/NginxStructs/sitetype.h"
#include "sites/sitehooks/features.h"

namespace LargeFiles {

namespace {
using NginxStructs::kStaticSite;
}  // namespace

std::string Optimize(const NginxStructs::NginxSingleMainConf& site) {
  if (site.OptimizeForLargeFiles == 0) return {};
  std::string text = "\tsendfile on;\n\ttcp_nopush on;\n\ttcp_nodelay on;";
  const auto features = nginxtools::ConfigureArguments();
  // Optional lines bring their own leading line break, so the text never ends in one.
  if (features.contains("threads") && features.contains("file-aio")) text += "\n\taio threads;";
  if (site.Type == kStaticSite) text += "\n\tdirectio 50m;";
  return text;
}

void RegisterHooks() {
  sitehooks::SetSectionWriter(sitehooks::Section::kLargeFiles, sitehooks::TextOnly(&Optimize));
}

}  // namespace LargeFiles
