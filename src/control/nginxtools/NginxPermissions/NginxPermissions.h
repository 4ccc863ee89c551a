// Prepares nginx's directories, placeholder files and owners. The nginx
// start, reload and service wrapper call Permissions before every start and
// reload; it runs in the caller's thread and keeps no state.
#pragma once

namespace NginxPermissions {

// Makes sure the system user "nginx" exists, creates /var/log/nginx (0755),
// the PageSpeed cache directory and nginx's configuration and temporary
// directories with their owners, "# missing" placeholders for absent main
// files, and closes /var/log/btmp to root. Failures are logged or ignored.
void Permissions();

// Creates the FileCachePath of /etc/nginx/pagespeed.conf, owned by nginx.
void checkPageSpeedDir();

}  // namespace NginxPermissions
