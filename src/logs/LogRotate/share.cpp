/*
 * Mounts a network share and moves local log archives onto it. MountTONas reads the server, share
 * and credentials from the settings, mounts, and then proves the share writable; on success it
 * leaves the mount in place, so its caller has to unmount. MoveToNas builds on it: it copies the
 * local archive tree file by file, deletes each source after its copy, and unmounts at the end or
 * at the first file that fails. Both work on the same mount point.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include "LogRotate.h"
#include "core/amount/amount.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/host.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "internal.h"
#include "storage/notifs/notifs.h"

namespace LogRotate {

namespace {

std::string MountPoint() { return futils::Root("/mnt/BackupSquidLogsUseNas"); }

void Notify(const std::string& subject, const std::string& content, std::string_view function,
            std::int64_t line) {
  (void)notifs::SquidAdminMysql(notifs::kFailure, subject, content, function, line);
}

// MoveToNas reports a failed unmount; MountTONas does not.
void UnmountLogged() {
  if (auto done = amount::Unmount(MountPoint()); !done) {
    rplog::Error("Error unmount {} {}", MountPoint(), done.error().text());
  }
}

}  // namespace

// A folder setting under three characters counts as unset and drops out of the path. With
// "/backups" and host "proxy1" the result is backups/proxy1/snapshots below the mount point; with
// an empty setting it is proxy1/snapshots.
std::string sharedStorageDir() {
  auto fqdn = futils::GetHostnameFqdn();
  const std::string host = fqdn ? *fqdn : futils::CurrentHostname();
  const std::string folder = sockets::GET_INFO_STR("BackupZelmarBackNASFolder2");
  if (folder.size() < 3) return fmt::format("{}/{}/snapshots", MountPoint(), host);
  return fmt::format("{}/{}/{}/snapshots", MountPoint(), futils::StripLeadingSlash(folder), host);
}

futils::Result<> MountTONas() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string server = sockets::GET_INFO_STR("BackupZelmarBackNASIpaddr");
  const std::string share = sockets::GET_INFO_STR("BackupZelmarBackNASFolder");
  const std::string user = sockets::GET_INFO_STR("BackupZelmarBackNASUser");
  const std::string password = sockets::GET_INFO_STR("BackupZelmarBackNASPassword");
  futils::CreateDir(MountPoint());
  if (auto mounted = amount::SmbShare(server, share, MountPoint(), user, password, ""); !mounted) {
    (void)amount::Unmount(MountPoint());
    Notify("Mounting NAS filesystem return error", mounted.error().text(), "SnapShotToNas", 117);
    return futils::Fail(
        fmt::format("{} Mounting NAS filesystem return error {}", tag, mounted.error().text()));
  }
  // This has to follow the mount: created earlier, the directory would land on the local disk and
  // be hidden by the share.
  const std::string storage = sharedStorageDir();
  rplog::Info("{} Storage directory [{}]", tag, storage);
  futils::CreateDir(storage);
  // CreateDir's outcome is not looked at, so this check is what detects a share that refuses new
  // directories.
  if (!futils::IsDirDirectory(storage)) {
    (void)amount::Unmount(MountPoint());
    rplog::Error("{} {} Permissions denied", tag, storage);
    return futils::Fail(fmt::format("{} {} Permission denied on this directory", tag, storage));
  }
  // An existing directory may still be read-only, so a one-line file is written and removed again
  // to prove write access.
  const std::string probe = storage + "/" + futils::TimeStampToString();
  if (auto written = futils::FilePutContents(probe, "\n"); !written) {
    (void)amount::Unmount(MountPoint());
    return futils::Fail(
        fmt::format("{} {} {} Permission denied", tag, probe, written.error().text()));
  }
  futils::DeleteFile(probe);
  return {};
}

void MoveToNas() {
  if (sockets::GET_INFO_INT("BackupSquidLogsUseNas") == 0) {
    rplog::Debug("BackupSquidLogsUseNas is 0, Aborting");
    return;
  }
  std::string folder = sockets::GET_INFO_STR("BackupSquidLogsNASFolder2");
  if (folder.size() < 3) folder = "zelmar-backup-syslog";
  folder = futils::StripLeadingSlash(folder);
  const bool retry = sockets::GET_INFO_INT("BackupSquidLogsNASRetry") == 1;
  futils::CreateDir(MountPoint());
  auto mounted = MountTONas();
  if (retry) mounted = MountTONas();
  // MountTONas has already unmounted on its failure paths, so returning here leaves the local
  // archives untouched and needs no unmount.
  if (!mounted) {
    rplog::Error("logrotate.MoveToNas() {}", mounted.error().text());
    Notify("Unable to connect to the N.A.S system", mounted.error().text(), "MoveToNas", 27);
    return;
  }
  std::string local = sockets::GET_INFO_STR("BackupMaxDaysDir");
  if (local.size() < 3) local = "/home/logrotate_backup";
  local = futils::Root(local);
  const std::string base = fmt::format("{}/{}", MountPoint(), folder);
  for (const std::string& path : futils::DirFilesRecursive(local)) {
    struct stat st {};
    // Only archives move; a link in the tree is not followed onto the share.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string rel = path;
    // Strips the local root and keeps the tree below it:
    // /home/logrotate_backup/proxy/2026/12/1/old.gz becomes /proxy/2026/12/1/old.gz, whose leading
    // slash joins it to base.
    for (std::size_t at; (at = rel.find(local)) != std::string::npos;) rel.erase(at, local.size());
    const std::string dest = base + rel;
    const std::string dir = dest.substr(0, dest.rfind('/'));
    futils::CreateDir(dir);
    if (!futils::IsDirDirectory(dir)) {
      rplog::Error("Directory {} Permission denied", dir);
      Notify("Permission denied on the N.A.S system", "Cannot create " + dir, "MoveToNas", 51);
      UnmountLogged();
      return;
    }
    if (auto copied = CopyAsLog(path, dest); !copied) {
      rplog::Error("Copy {} Permission denied", dest);
      Notify(fmt::format("{} on the N.A.S system", copied.error().text()), "Cannot Copy " + dest,
             "MoveToNas", 57);
      UnmountLogged();
      return;
    }
    // Reached once the copy has succeeded. If a later file fails, those already moved stay on the
    // share and the rest wait locally for another run.
    futils::DeleteFile(path);
  }
  UnmountLogged();
}

}  // namespace LogRotate
