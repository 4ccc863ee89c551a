// File-transfer directives for sites that serve large files. The
// reverse-proxy, static, PHP and DNS-over-HTTPS writers call Optimize
// through sitehooks::Section::kLargeFiles; any thread.
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace LargeFiles {

// Empty unless OptimizeForLargeFiles is set; then
//   "\tsendfile on;\n\ttcp_nopush on;\n\ttcp_nodelay on;"
// followed by "\taio threads;" when nginx was built with both thread
// support and asynchronous file I/O (build features "threads" and
// "file-aio"), and by "\tdirectio 50m;" for a static site (type 9).
std::string Optimize(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kLargeFiles with Optimize.
void RegisterHooks();

}  // namespace LargeFiles
