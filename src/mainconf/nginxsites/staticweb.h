// The web directory of a static or PHP site: which directories the daemon
// (running as root) may hand to www-data, their preparation, and the
// unpacking of the zip archive the administrator uploaded with the site.
// Called by the static-site writer inside one site build.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/futils/caller.h"
#include "core/futils/result.h"
#include "sites/nginx/NginxStructs/NginxStructs.h"

namespace nginxsites {

// The error text of a refused web directory.
inline constexpr std::string_view kWebDirectoryRefused = "web directory not allowed";

// The web directory of a site whose WebDirectory is shorter than 3 bytes:
// DefaultWebDirectory(7) == "/home/www/7".
std::string DefaultWebDirectory(std::int64_t id);

// Refuses (kWebDirectoryRefused) a web directory that the daemon must not
// chown and chmod: not absolute, not in normal form ("//", ".", "..", a
// trailing "/"), "/" itself, a system tree (/etc, /usr, /bin, /sbin,
// /lib*, /boot, /root, /proc, /sys, /dev, /run, /var except /var/www) or
// the appliance's own tree /home/zelmar, or a value nginx text cannot hold.
// The path is the site's value, before the root prefix. When the directory
// already exists, the place it resolves to (links followed) must pass too.
// CheckWebDirectory("/home/www/site1") passes; CheckWebDirectory("/etc") fails.
[[nodiscard]] futils::Result<> CheckWebDirectory(std::string_view dir);

// Gives a site whose WebDirectory is shorter than 3 bytes its default and
// checks it with CheckWebDirectory; a refusal is logged with the caller's
// tag, the site and the directory.
[[nodiscard]] futils::Result<> AcceptWebDirectory(
    NginxStructs::NginxSingleMainConf& site,
    futils::SourceLocation caller = futils::SourceLocation::current());

// Creates the web directory (under the root prefix) with its parents, gives
// it to www-data and sets the mode of WebDirectoryChmod (0 becomes 775) on
// it and on its non-directory entries. The directory must have passed
// CheckWebDirectory.
void PrepareWebDirectory(NginxStructs::NginxSingleMainConf& site,
                         futils::SourceLocation caller = futils::SourceLocation::current());

// True when the site carries an archive to unpack (WebContentSize > 10 and
// WebContent longer than 10 bytes).
bool HasWebContent(const NginxStructs::NginxSingleMainConf& site);

// Refuses a zip archive holding anything but regular files and
// directories below its own top: a symbolic or hard link, a device, an
// absolute name or a ".." component. Errors "Illegal file path: <name>",
// "Link member refused: <name>", "Unsupported member type: <name>", or the
// archive's own read error.
[[nodiscard]] futils::Result<> CheckWebArchive(const std::string& archive);

// Decodes WebContent (standard base64; a text that is not base64 counts as
// empty) into a private temporary file, checks it with CheckWebArchive,
// unpacks it into `dir` and removes the temporary file. `dir` is the path
// on disk (root prefix applied).
[[nodiscard]] futils::Result<> UnpackWebContent(const NginxStructs::NginxSingleMainConf& site,
                                                const std::string& dir);

}  // namespace nginxsites
