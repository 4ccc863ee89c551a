// Pieces shared by the files of the package; not for other packages.
#pragma once

#include <functional>
#include <string>

#include "stats/HostToID/HostToID.h"

namespace HostToID::detail {

// Runs `task` on the background pool; internal::WaitBackground waits for it.
void RunBackground(std::function<void()> task);

// Host map from/to "WebHostToID.json"; a missing or damaged file reads empty.
HostMap ReadHostFile();
void WriteHostFile(const HostMap& map);

// Publishes an empty cache (CleanCache) and empties the in-memory maps.
void PublishEmpty();

// True while the current cache is what "WebHostToID.json" held and the file
// is still as it was then: a reload would publish the same hosts.
bool HostFileUnchanged();
void ClearMaps();

// "file.cpp/func=Pkg.Fn/L.12" and "file.cpp.Pkg.Fn.12" of a position.
std::string CallerSlash(const futils::SourceLocation& loc);
std::string CallerDots(const futils::SourceLocation& loc);

}  // namespace HostToID::detail
