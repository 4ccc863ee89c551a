// The console's routes over the configuration snapshots and the instant copy of the site database.
// A snapshot name from a request is only ever a plain name inside its
// directory; the web console shares the upload and download directories, so
// the daemon never follows a link there and writes what it leaves there
// through a temporary file renamed into place.
#pragma once

#include <string>
#include <string_view>

#include "daemon/HTTPServ/router.h"

namespace HTTPServ {

// The routes in the route table's order.
void RegisterBackupRoutes(Router& router);

// Handlers.
void reverseProxyBackupsImport(Context& ctx);
void reverseProxyBackupsDelete(Context& ctx);
void reverseProxyBackupsList(Context& ctx);
void reverseProxyBackupsDownload(Context& ctx);
void reverseProxyBackupsRestore(Context& ctx);
void reverseProxyBackupsRemoveAll(Context& ctx);
void reverseProxyBackupsDatabaseRestore(Context& ctx);
void instantBackupStatus(Context& ctx);
void instantBackupRestore(Context& ctx);

// The stored name of an upload: "(", ")", "/", "$", ";", "?" and "~" become
// ".", blanks go, and ".." becomes "." in two passes:
// ImportedBackupName("my backup (1).tgz") == "mybackup.1.tgz".
std::string ImportedBackupName(std::string_view upload);

}  // namespace HTTPServ
