// Keeps nginx's generated trees clean: nginx reads whatever lies in its
// include directories, so files of disabled or deleted sites, and what an
// earlier build left in the staging tree, must go. The REST reconfiguration
// and site-deletion routes and the compilation of all sites call these on
// their own threads.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/futils/result.h"

namespace nginxtools {

// Empties the staging tree "/etc/nginx-temp/builder" before a build: makes
// it and its ElasticSearch, reverse.d, stream.d, maps.d and logformat
// directories, deletes every file below reverse.d, stream.d, logformat and
// maps.d (directories stay), and writes "#" into pagespeed.conf and
// ElasticSearch/ElasticSearch.conf. Takes StagingLock (staging.h).
void CleanTempDirs();

// Deletes from the live include directories (stream.d, reverse.d,
// upstream.d, backends.d, sites-enabled, root-directives) every file that
// belongs to no enabled site of nginx.db. A site with id 5 and order 2
// keeps "2-5.conf", "0-5.conf" and "5"; in root-directives only
// "ServerDebug.<id>.conf" of ids that are not enabled go. With `reboot`,
// nginx is reloaded when something was deleted. False, with nothing
// deleted, when the enabled sites could not all be read.
bool CleanWebAndProxies(bool reboot);

// Deletes every generated file of site `id` and its directory
// "/home/zelmar/modsecurity_backup_<id>"; false for the id 0.
bool RemoveWebsite(std::int64_t id);

// The files below a directory as relative paths: "a.conf", "sub/b.conf".
// A failure ends the walk; `error` then holds it, and `files` what was
// found before it.
struct DirFiles {
  std::set<std::string> files;
  std::optional<futils::Error> error;
};
DirFiles listDirFiles(const std::string& dir);

// The reload CleanWebAndProxies uses: "-s reload" and "-s reopen" of the
// live configuration, then SIGHUP to the master and its workers. False
// when no master is found.
bool Reload();

// Pid of the nginx master: the pid file, the master's command line, the
// listener on 127.0.0.1:1842, then netstat; 0 when none.
int GetPID();

// Pid of a live nginx that netstat shows listening on TCP; 0 when none or
// netstat is missing.
int BytNetstat();

}  // namespace nginxtools
