// Trap paths of a reverse-proxy site: one location per active path, each
// running the site's trap script, which logs the hit and answers 500. The
// reverse-proxy writer places Build after the site's rewrites, through
// sitehooks::Section::kTrapFiles; any thread (the site build's lock keeps one site's
// trap script to one writer).
#pragma once

#include <string>

#include "sites/nginx/NginxStructs/NginxStructs.h"
#include "sites/nginxsites/sidefiles.h"

namespace TrapFiles {

// "#\t<tag> Trap files disabled" when the site's trap paths are off.
// Otherwise, with the trap script (GlobalConfigs::LuaTrapFiles) as the side
// file for the site writer, between two dashed comment lines "#\tTrap files <n> files <tag>" and a
// location per active entry, sorted by path:
//   /wp-login.php         -> "\tlocation = /wp-login.php {"
//   regex:\.env$          -> "\tlocation ~ \.env$ {"
//   regex/backup          -> "\tlocation ~ /backup {"   (as "regex /backup")
// A plain path must be "/" and characters other than blanks, ; { } " ' # \;
// a pattern holding { } or ; is double-quoted, one holding " or a blank is
// refused. Refused entries and repeats of a location are logged, left out
// with a comment and not counted.
nginxsites::SectionTexts Build(const NginxStructs::NginxSingleMainConf& site);

// Fills sitehooks::Section::kTrapFiles with Build.
void RegisterHooks();

}  // namespace TrapFiles
