/*
 * Carries out a list of file entries strictly in order: each is either deleted, or gets its
 * directory, its text and then its owner. A failed write is logged and the loop goes on with the
 * next entry; nothing is returned to the caller.
 */
#include "sites/nginxsites/sidefiles.h"

#include <fmt/format.h>

#include "core/futils/atomicfile.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/log/log.h"

namespace nginxsites {

void WriteSideFiles(const std::string& tree, const std::vector<NamedText>& files,
                    futils::SourceLocation caller) {
  for (const auto& side : files) {
    const std::string path = side.name.starts_with('/') ? futils::Root(side.name)
                                                        : fmt::format("{}/{}", tree, side.name);
    if (side.remove) {
      futils::DeleteFile(path);
      continue;
    }
    // Everything before the last slash is the directory: "/t/maps.d/a.map" gives "/t/maps.d".
    futils::CreateDir(path.substr(0, path.rfind('/')));
    auto written = side.if_changed ? futils::ReplaceFileIfChanged(path, side.text, side.mode)
                                   : futils::ReplaceFile(path, side.text, side.mode);
    // Skipped after a failed write, so an older file keeps its owner.
    if (written && !side.owner.empty()) futils::ChownFile(path, side.owner, side.group);
    if (side.tag.empty()) {
      if (!written) rplog::Error("{} {}", futils::GetCalleRuntime(caller), written.error().text());
    } else if (!written) {
      rplog::Error("{} {} {}", side.tag, path, written.error().text());
    } else {
      rplog::Debug("{} {} [OK]", side.tag, path);
    }
  }
}

}  // namespace nginxsites
