// The log receiver's two routes: GET "/syslog/reload" and GET "/syslog/diag".
// Neither runs an access check of its own.
#pragma once

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Answers OutTrue at once; Reload of the listener runs in the background.
void restReloadSyslog(Context& ctx);
// The listener's health document, two-space indented JSON.
void restSyslogDiagnostics(Context& ctx);

}  // namespace HTTPServ
