// Whole-file replacement that a reader never sees half written: snapshot
// and mirror files other tasks and programs read while we rewrite them, and
// every file of the nginx trees.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Writes `text` to a temporary file beside `path` created with `mode`,
// syncs it and renames it over `path`, so a reader gets the old or the new
// content whole. An existing file's owner and group carry over (when we
// may set them); the parent directory must exist. On failure `path` is
// left as it was and the temporary file is removed.
[[nodiscard]] Result<> ReplaceFile(const std::string& path, std::string_view text,
                                   mode_t mode = 0644);

// ReplaceFile, unless `path` is already a regular file with exactly `text`
// and `mode`: the caches rewritten on every site build then cost a read
// instead of a create, a sync and a rename. The file's time stays as it is.
[[nodiscard]] Result<> ReplaceFileIfChanged(const std::string& path, std::string_view text,
                                            mode_t mode = 0644);

// ReplaceFile with the content of `source`, read whole first.
[[nodiscard]] Result<> ReplaceFileWithCopy(const std::string& source, const std::string& path,
                                           mode_t mode = 0644);

// The bytes of a file as they are (no trimming); links are not followed.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace futils
