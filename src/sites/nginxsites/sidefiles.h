// The files a site build writes beside its server file (the WAF's per-site
// rules, a feature's map or script). The features and the WAF return them
// with their text from the read step; the site writer
// (nginxsites::WriteSiteTexts) writes them, in order, before the server
// file, so that the read step writes nothing and a failed write fails the
// build like any other write of it.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "core/futils/caller.h"
#include "sites/nginxsites/access.h"

namespace nginxsites {

// A file a build writes below its tree (or, with an absolute name, outside
// it), or removes.
struct NamedText {
  NamedText() = default;
  NamedText(std::string name, std::string text, mode_t mode = 0644, std::string tag = {})
      : name(std::move(name)), text(std::move(text)), mode(mode), tag(std::move(tag)) {}
  // The removal of the file `name`.
  static NamedText Removal(std::string name) {
    NamedText gone(std::move(name), {});
    gone.remove = true;
    return gone;
  }
  // A file written only when it changed (if_changed).
  static NamedText IfChanged(std::string name, std::string text, mode_t mode = 0644,
                             std::string tag = {}) {
    NamedText kept(std::move(name), std::move(text), mode, std::move(tag));
    kept.if_changed = true;
    return kept;
  }

  // The path below the tree, e.g. "root-directives/7.conf"; one that starts
  // with "/" is a path outside the tree, still under futils::Root (e.g. the
  // live tree's "/etc/nginx/lua/bdtect.7.lua" in a staging build).
  std::string name;
  std::string text;
  mode_t mode = 0644;
  bool remove = false;  // the file goes instead (nothing happens when it is absent)
  // The caller tag of the package that made it: its write is logged as
  // "<tag> <path> [OK]" (debug) or "<tag> <path> <error>". Empty: only a
  // failure is logged, under the writer's tag.
  std::string tag;
  // The file is given to owner:group after its write (both named, or both
  // empty: unchanged).
  std::string owner;
  std::string group;
  // Written only when its text or mode differs from the file on disk, which
  // keeps its time and spares a sync and a rename.
  bool if_changed = false;
};

// A section of a server file and the side files it needs.
struct SectionTexts {
  std::string text;
  std::vector<NamedText> side_files;
  // Checks of the context the text goes to, run at the section's place
  // before its text; the site writer renders them with the context's others.
  std::vector<AccessCheck> access = {};
};

// The text of `piece` in a context of its own: its checks in front, each
// on its own lines.
inline std::string StandAloneText(const SectionTexts& piece) {
  return ContextText(piece.access, piece.text).Render("\t");
}

// Writes (or removes) `files` below `tree`, in order, each one's directory
// made as needed, with its mode, then its owner and group. A failed write is
// logged and, through the build's journal, fails the build.
void WriteSideFiles(const std::string& tree, const std::vector<NamedText>& files,
                    futils::SourceLocation caller = futils::SourceLocation::current());

}  // namespace nginxsites
