// A new file that takes its name with an exclusive create: for directories
// where several writers may pick the same name at once (imported snapshots).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace futils {

// Writes `text` as a new file in `dir` with `mode` and the owner
// `user`:`group`, under the first of the names `name_of(0)`,
// `name_of(1)`, ... (up to `attempts`; an empty name is skipped) that
// nobody has taken. The file is written whole under a short temporary name
// and takes its name last by an exclusive create (link), so two writers
// never replace one another, whatever else lands in between. Returns the
// path.
[[nodiscard]] Result<std::string> CreateFileOwned(const std::string& dir, std::string_view text,
                                                  mode_t mode, const std::string& user,
                                                  const std::string& group,
                                                  const std::function<std::string(int)>& name_of,
                                                  int attempts = 1000);

}  // namespace futils
