// The directories nginx's master makes for itself. At every start, test
// and signal command ("nginx -s") the master, as root, makes the directory
// of each *_temp_path and *_cache_path directive and hands it to its worker
// user with chown(2) and chmod(2), which follow links. Several lie in
// directories that www-data may write (/home/nginx, /var/lib/nginx): a link
// planted there would give www-data whatever it points to, /etc/cron.d and
// with it the machine. The testers, the start, the signal commands and
// NginxPermissions make those directories real first; cheap enough to run
// before each nginx command (a few stat calls and a read of the files the
// main configuration includes).
//
//   nginxtools::KeepNginxDirsReal(futils::Root("/etc/nginx/nginx.conf"));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/futils/result.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace nginxtools {

// An RE2 pattern for the directives whose name matches `name` (itself a
// pattern) at the start of a line, capturing the first argument as nginx
// reads it: quoted, or a plain word. The builders write a directive on a
// line of its own.
std::string DirectivePattern(std::string_view name);
// The first argument of each directive `directive` (made of a
// DirectivePattern) finds in `text`, in order, unquoted.
std::vector<std::string> DirectiveArguments(const re2::RE2& directive, const std::string& text);

// The directories that the main configuration `main_conf` and the files it
// includes itself name in *_temp_path and *_cache_path directives, each
// once, sorted. A relative include is read from the configuration's
// directory; a directive is read on a line of its own, as the builders
// write it.
std::vector<std::string> NginxMadeDirs(std::string_view main_conf);

// Makes the absolute `path` a real directory wherever someone but root may
// have put something else in its way: a link or a file there, as the last
// component or on the way, is moved aside ("<name>.moved-<unix seconds>")
// with a warning, and a directory is made in its place (0700 as nginx makes
// its own, 0755 on the way), with the rest of the path below it. Nothing is followed or
// moved in a directory that only root may write (its links are its own),
// and a missing path is left for nginx to make.
[[nodiscard]] futils::Result<> MakeRealDir(std::string_view path);

// MakeRealDir on each of NginxMadeDirs(main_conf); failures are logged.
void KeepNginxDirsReal(std::string_view main_conf);

}  // namespace nginxtools
