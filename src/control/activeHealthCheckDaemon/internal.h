// Steps shared by the files of the package; not for other packages.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace activeHealthCheckDaemon {

std::string StartCommand();
std::string MonitRule();
void createMonit();
void createFolders();
bool copyFiles();
void buildConfFile();
void getVersion();

// Temporary file beside `path` (never through a link), fsync, rename.
[[nodiscard]] futils::Result<> WriteFileAtomic(const std::string& path, std::string_view text,
                                               mode_t mode);

}  // namespace activeHealthCheckDaemon
