// The request log of the routes that the threat-detection packages
// register: one line per request in "/var/log/reverse-proxy.query.log".
#pragma once

#include <string>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// Wraps a handler so that each request it serves appends one line:
// "[10.0.0.5] GET /verdictip/list - 200 (0.000120s) \n"; requests over the
// unix socket are written as 0.0.0.0, and a request slower than one second
// ends with " [WARN !] ". A log that cannot be opened drops the line.
Handler logRequest(Handler handler);

// The line of one request, as above.
std::string RequestLogLine(const Context& ctx, double seconds);

}  // namespace HTTPServ
