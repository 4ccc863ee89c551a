// Helpers shared by the files of the package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace ConfiguratorModSecurity {

// The tree of a mode: "<root>/etc/nginx-temp/builder" or "<root>/etc/nginx".
std::string TreeBase(bool staging);
// A file of the tree's "modsecurities" directory.
std::string TreeFile(bool staging, std::string_view name);

// An action list as shown in a comment: control characters left out.
std::string ShownAction(std::string_view action);

// An http:BL access key is letters and digits only.
bool IsHttpBlKey(std::string_view key);

// The engine's work directories under "/home/nginx", made and given to
// www-data; the same for every tree.
void WorkDirectories();
// SecTmpDir, SecDataDir and SecUploadDir on those directories.
std::vector<std::string> WorkDirectoryLines();
// The four audit lines (parts, type, index log, storage directory) that the
// audit pipeline reads.
std::vector<std::string> AuditLines();

// The commented setup examples of a site's crs-<id>.conf.
std::string SetupExamplesForSite();

// The site's action list: its parameter ModSecurityAction, else (empty,
// "DEFAULT" or refused) the setting, else "auditlog,pass". `global` gets the
// setting's part.
std::string EffectiveAction(const NginxStructs::NginxSingleMainConf& site, std::string* global);

// ModSecurityProtocols without the items that are no method name (logged).
std::string MethodList(std::string_view protocols, std::int64_t site);

}  // namespace ConfiguratorModSecurity
