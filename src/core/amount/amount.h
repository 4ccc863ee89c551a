// SMB/CIFS network share mounts for the log archiving: mount the
// administrator's NAS share on a local directory and detach it afterwards.
// The password reaches only the mount program's environment (PASSWD).
#pragma once

#include <string>
#include <string_view>

#include "core/futils/result.h"

namespace amount {

// Mounts //<server>/<first element of share> on `mountPath` (which the
// caller creates) with the options username=<user>[,domain=<domain>],vers=2.0.
// A user "name@DOMAIN" brings its own domain; a domain of 3 characters or
// fewer is left out. Succeeds at once when the path is already mounted.
// A mount that does not finish within 60 seconds is killed.
[[nodiscard]] futils::Result<> SmbShare(std::string_view server, std::string_view sharePath,
                                        std::string_view mountPath, std::string_view user,
                                        std::string_view password, std::string_view domain);

// Lazily detaches the mount on `mountPath`; nothing to do when not mounted.
[[nodiscard]] futils::Result<> Unmount(std::string_view mountPath);

// True when some line of /proc/mounts names exactly this path.
bool isMounted(std::string_view path);

}  // namespace amount
