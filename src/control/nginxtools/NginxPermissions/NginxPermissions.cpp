/*
 * Puts nginx's directories, placeholder files and owners in order, in one pass from top to bottom
 * that can be repeated. The fixed paths go through futils::Root, so the same steps work on a
 * prefixed tree. The order matters: the user comes before the chown to it, and directories come
 * before the files written into them. No step's failure stops the later ones.
 */
#include "control/nginxtools/NginxPermissions/NginxPermissions.h"

#include <re2/re2.h>

#include <fstream>
#include <string>

#include "control/nginxtools/nginxdirs.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/gentext.h"
#include "core/futils/nofollow.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/userssb/userssb.h"

namespace NginxPermissions {

void checkPageSpeedDir() {
  const std::string conf = futils::Root("/etc/nginx/pagespeed.conf");
  if (!futils::FileExists(conf)) return;
  // Anchored on the trimmed line, so a commented directive does not match. The lazy group ends at
  // the first semicolon: "pagespeed FileCachePath /home/nginx/c;" gives "/home/nginx/c".
  static const RE2 kCachePath("^pagespeed\\s+FileCachePath\\s+(.+?);");
  std::ifstream in(conf);
  std::string line;
  while (std::getline(in, line)) {
    const std::string_view trimmed = futils::Trim(line);
    if (trimmed.size() <= 2) continue;
    std::string dir;
    if (!RE2::PartialMatch(trimmed, kCachePath, &dir) || dir.empty()) continue;
    // The file sits in a directory that www-data may write: only a cache
    // directory below its own tree is handed over.
    if (!futils::ResolvesBelow(dir, futils::Root("/home/nginx"))) {
      rplog::Warn("{} PageSpeed FileCachePath {} is not below {}: not handed over",
                  futils::GetCalleRuntime(), futils::CommentSafe(dir),
                  futils::Root("/home/nginx/"));
      return;
    }
    rplog::Info("{} Creating PageSpeed FileCachePath {}", futils::GetCalleRuntime(), dir);
    futils::CreateDir(dir);
    futils::ChownFolder(dir, "nginx", "nginx");
    // The first directive with a path decides, whether handed over or refused; later lines are not
    // read.
    return;
  }
}

void Permissions() {
  // Must come before checkPageSpeedDir, which gives the cache directory to this user.
  userssb::CreateUser("nginx", "nginx", false);

  const std::string logs = futils::Root("/var/log/nginx");
  futils::CreateDir(logs);
  futils::Chmod(logs, 0755);
  futils::ChownFolder(logs, "www-data", "www-data");

  checkPageSpeedDir();

  for (const char* dir :
       {"/etc/nginx", "/etc/nginx/backends.d", "/etc/nginx/ElasticSearch", "/var/lib/nginx",
        "/var/lib/nginx/proxy", "/etc/nginx-temp/builder/backends.d",
        "/etc/nginx-temp/builder/ElasticSearch", "/etc/nginx-temp/builder/reverse.d",
        "/etc/nginx/reverse.d"}) {
    const std::string path = futils::Root(dir);
    futils::CreateDir(path);
    futils::ChownFolder(path, "www-data", "www-data");
  }

  for (const char* file :
       {"/etc/nginx/nginx.conf", "/etc/nginx/ElasticSearch/ElasticSearch.conf"}) {
    const std::string path = futils::Root(file);
    // An existing file keeps its content and only changes owner. nginx will not start on the bare
    // "# missing" comment for lack of an events section, which Start in NginxService answers with
    // a rebuild.
    if (!futils::FileExists(path)) {
      if (auto put = futils::ReplaceFile(path, "# missing"); !put) {
        rplog::Error("{} {} {}", futils::GetCalleRuntime(), path, put.error().text());
      }
    }
    futils::ChownFile(path, "www-data", "www-data");
  }

  const std::string btmp = futils::Root("/var/log/btmp");
  if (futils::FileExists(btmp)) {
    // btmp records failed logins, where a password typed as a user name can appear.
    futils::Chmod(btmp, 0600);
    futils::ChownFile(btmp, "root", "root");
  }

  futils::ChownFile(futils::Root("/var/log/nginx/modsec_audit.log"), "www-data", "www-data");
  nginxtools::KeepNginxDirsReal(futils::Root("/etc/nginx/nginx.conf"));
}

}  // namespace NginxPermissions
