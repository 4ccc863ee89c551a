// For the tests of a feature's section writer that look at the disk after a
// build: the side files written as the site writer writes them.
#pragma once

#include <string>
#include <utility>

#include "sites/nginxsites/sidefiles.h"

namespace testsupport {

// The text of `texts` as a server level holds it (its access checks in
// front, each on its own), once its side files are written below `tree`.
inline std::string Written(const std::string& tree, nginxsites::SectionTexts texts) {
  nginxsites::WriteSideFiles(tree, texts.side_files);
  return nginxsites::StandAloneText(texts);
}

}  // namespace testsupport
