// The backend, directory and SLA check routes of one site and of all. Most
// start the check in the background and answer at once; the console follows
// it through progress files and the stamps in the site's JSON cache.
#pragma once

#include <istream>
#include <string>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterCheckRoutes(Router& router);

// The directory ids of the location markers of a site file, in file order,
// joined by ",": lines "#\tDirectoryID:3:4 ..." and "DirectoryID:3:7" give
// "4,7". A line of 64 KiB or more ends the scan.
std::string DirectoryIds(std::istream& in);

void reverseProxyCheckBackendProgress(Context& ctx);
void reverseProxyCheckSingle(Context& ctx);
void reverseProxyCheckBackendNoHup(Context& ctx);
void reverseProxyCheckDirs(Context& ctx);
void reverseProxyCheckBackend(Context& ctx);
void reverseProxySLAFrontEndCheck(Context& ctx);
void reverseProxySLAFrontEndRemove(Context& ctx);
void reverseProxySLABackends(Context& ctx);

}  // namespace HTTPServ
