// The showcase of a reverse-proxy site: nginx serves the static copy of
// each host's pages from /home/nginx/vitrification/<id>/<host>/html instead
// of proxying. The reverse-proxy writer hands the whole build over to Build
// when the site's VitrificationEnabled is 1; it runs under the one-site
// build's staging lock.
#pragma once

#include <string>
#include <vector>

#include "mainconf/nginxsites/writer.h"
#include "sites/ConfiguratorFirstSection/ConfiguratorFirstSection.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace Vitrification {

// Writes the host map (maps.d/Vitrification.<id>.map) and the server file
// <BasePath>/reverse.d/0-<id>.conf, tests the tree's nginx.conf unless
// ForceNoCheck, and returns the outcome. Nothing is copied on a failed test.
nginxsites::BuildResult Build(bool staging, NginxStructs::NginxSingleMainConf site);

// What the showcase text is made of: the host map, then the head (and,
// after a passing head, the ACME location); the read writes nothing.
struct Inputs {
  ConfiguratorFirstSection::HeadResult head;
  std::string acme;
  std::vector<nginxsites::NamedText> side_files;  // the host map, before the head's
};
Inputs Read(const NginxStructs::NginxSingleMainConf& site);

// The server file (the head's error file after a failed head); no I/O.
nginxsites::SiteTexts Texts(const NginxStructs::NginxSingleMainConf& site, const Inputs& in);

}  // namespace Vitrification
