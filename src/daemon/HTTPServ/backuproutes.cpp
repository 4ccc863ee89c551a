/*
 * Serves the console's requests to import, list, download, delete and restore nginx configuration
 * snapshots, and to report on or restore the instant copy of the site database. Each handler first
 * passes RestRestricts and then answers through its ctx. A name from a request has to pass
 * IsPlainFileName before the path built from it is read, written or deleted. Imports and downloads
 * copy the archive within the request, while snapshot restores are checked by StartRestore and
 * then queued with Background, so their outcome does not reach the reply.
 */
#include "daemon/HTTPServ/backuproutes.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/futils/atomicfile.h"
#include "core/futils/base64.h"
#include "core/futils/caller.h"
#include "core/futils/createfile.h"
#include "core/futils/files.h"
#include "core/futils/jsonwriter.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/futils/timeutil.h"
#include "core/log/log.h"
#include "daemon/HTTPServ/access.h"
#include "daemon/HTTPServ/background.h"
#include "daemon/HTTPServ/replies.h"
#include "daemon/nginx/NginxBackup/NginxBackup.h"
#include "sites/nginxsites/tables.h"
#include "storage/notifs/notifs.h"

namespace HTTPServ {
namespace {

using nlohmann::ordered_json;

constexpr const char* kUploadDir = "/usr/share/zelmar-core/ressources/conf/upload";
constexpr const char* kWebDir = "/usr/share/zelmar-core/ressources/logs/web";

std::string SnapshotDir() { return futils::Root(NginxBackup::kSnapshotDir); }

// Snapshots hold the site database and keys: root alone reads them.
void CreateSnapshotDir() {
  const std::string dir = SnapshotDir();
  futils::CreateDir(dir);
  // Runs even when the directory was already there, so one left at 0755 is brought back to 0700.
  futils::Chmod(dir, 0700);
}

std::string ReplaceChars(std::string text, std::string_view from, char to) {
  for (char& c : text) {
    if (from.find(c) != std::string_view::npos) c = to;
  }
  return text;
}

// The restore runs after the answer: a name that is no snapshot is
// refused here, where the console still sees the reason.
void StartRestore(Context& ctx, bool whole) {
  const std::string name = ctx.Param("filename");
  if (!futils::IsPlainFileName(name)) {
    OutFalse(ctx, fmt::format("{}: not a backup file name", name));
    return;
  }
  const std::string archive = SnapshotDir() + "/" + name;
  struct stat st {};
  // lstat does not follow a link, so a link named like a snapshot fails S_ISREG and gets the same
  // answer as a directory or a missing file.
  if (::lstat(archive.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    OutFalse(ctx, archive + " no such file");
    return;
  }
  if (whole) {
    // The job keeps its own copy of the name, because the request and this function's locals may
    // be gone when the pool runs it.
    Background("NginxBackup.Restore", [name] { NginxBackup::Restore(name); });
  } else {
    Background("NginxBackup.RestoreDB", [name] { NginxBackup::RestoreDB(name); });
  }
  OutTrue(ctx);
}

}  // namespace

// "my backup (1).tgz" turns into "my backup .1..tgz", then "mybackup.1..tgz", then
// "mybackup.1.tgz". The result may still be no plain name, as "..." ends as ".", so the caller has
// to check it.
std::string ImportedBackupName(std::string_view upload) {
  std::string name = ReplaceChars(std::string(upload), "()/$;?~", '.');
  std::erase(name, ' ');
  name = futils::ReplaceAll(name, "..", ".");
  return futils::ReplaceAll(name, "..", ".");
}

// Stores an upload as a snapshot: decode the name, read the upload, create the snapshot under a
// free name, then delete the upload. A failure before the snapshot is stored answers false and
// leaves the upload where it was.
void reverseProxyBackupsImport(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::string tag = futils::GetCalleRuntime();
  CreateSnapshotDir();
  // Text that is not base64 becomes an empty name. Like a name with a slash in it, that is no
  // plain name, so nothing is read and the answer is that of a missing upload.
  const std::string upload = futils::Base64Decode(ctx.Param("filename")).value_or("");
  const std::string source = futils::Root(kUploadDir) + "/" + upload;
  // A link left in the console's upload directory would copy whatever it
  // points at into a snapshot that a restore brings back.
  std::optional<std::string> content;
  if (futils::IsPlainFileName(upload)) {
    auto read = futils::ReadRegularFile(source);
    if (!read) {
      OutFalse(ctx, read.error().text());
      return;
    }
    content = std::move(*read);
  }
  if (!content) {
    const std::string missing = fmt::format("{} [{}] no such file", tag, source);
    rplog::Info("{}", missing);
    OutFalse(ctx, missing);
    return;
  }
  const std::string name = ImportedBackupName(upload);
  const std::int64_t now = futils::TimeStamp();
  // A name already taken, even by an import running beside this one, is
  // never replaced: the next free second names the later import.
  auto stored = futils::CreateFileOwned(SnapshotDir(), *content, 0600, "root", "root", [&](int i) {
    // Attempt 0 offers the cleaned name, or an empty string when that is no plain name, which
    // leads on to the timed ones. With now = 1000, attempt 1 offers "1000.tgz" and attempt 2
    // "1001.tgz".
    if (i == 0) return futils::IsPlainFileName(name) ? name : std::string();
    return fmt::format("{}.tgz", now + i - 1);
  });
  if (!stored) {
    OutFalse(ctx, stored.error().text());
    return;
  }
  rplog::Warn("{} Move {} {}", tag, source, *stored);
  // Comes last, so the upload goes only after its content stands in the snapshot directory.
  futils::DeleteFile(source);
  OutTrue(ctx);
}

void reverseProxyBackupsDelete(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::string name = ctx.Param("filename");
  // A name that is refused or not found is passed over and still answered with true.
  if (futils::IsPlainFileName(name)) {
    const std::string path = SnapshotDir() + "/" + name;
    if (futils::FileExists(path)) futils::DeleteFile(path);
  }
  OutTrue(ctx);
}

void reverseProxyBackupsList(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const NginxBackup::BackupList list = NginxBackup::BackupConfList();
  ordered_json reply;
  reply["Status"] = list.Status;
  reply["Error"] = list.Error;
  // Stays null when there are no snapshots; the first push_back turns the null into an array.
  reply["list"] = nullptr;
  for (const NginxBackup::BackupRecords& r : list.List) {
    reply["list"].push_back(
        ordered_json{{"filename", r.Filename}, {"filetime", r.Filetime}, {"fileSize", r.FileSize}});
  }
  WriteJSON(ctx, futils::JsonText(reply, 2));
}

void reverseProxyBackupsDownload(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  const std::string tag = futils::GetCalleRuntime();
  const std::string name = ctx.Param("filename");
  const std::string copy = futils::Root(kWebDir) + "/" + name;
  const std::string source = SnapshotDir() + "/" + name;
  rplog::Info("{} [{}]", tag, source);
  std::string data;
  std::string error;
  // A link or anything but a regular file at the name counts as missing.
  const bool plain = futils::IsPlainFileName(name);
  auto content = plain ? futils::ReadRegularFile(source)
                       : futils::Result<std::optional<std::string>>(std::nullopt);
  if (content && !*content) {
    error = source + " no such file";
  } else {
    rplog::Info("{} Get [{}]", tag, source);
    rplog::Info("{} Copy {} -> {}", tag, source, copy);
    // The console gets the path of the copy in the web directory, not the archive's bytes.
    data = copy;
    // The web directory belongs to the console: the copy replaces whatever
    // stands at its name, and only www-data reads the keys inside.
    futils::Result<> copied = content.has_value() ? futils::Result<>() : content.error();
    if (copied) {
      futils::CreateDir(futils::Root(kWebDir));
      copied = futils::ReplaceFileOwned(copy, **content, 0640, "www-data", "www-data");
    }
    if (!copied) rplog::Error("{} {}", tag, copied.error().text());
  }
  WriteJSON(ctx,
            futils::JsonText(ordered_json{{"Status", true}, {"data", data}, {"Error", error}}, 2));
}

void reverseProxyBackupsRestore(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  StartRestore(ctx, true);
}

void reverseProxyBackupsRemoveAll(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  // Takes the directory along with its contents, so CreateSnapshotDir has to make it again with
  // its 0700 mode.
  if (auto removed = futils::RmRF(SnapshotDir()); !removed) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), removed.error().text());
  }
  CreateSnapshotDir();
  OutTrue(ctx);
}

void reverseProxyBackupsDatabaseRestore(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  StartRestore(ctx, false);
}

void instantBackupStatus(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  ordered_json reply;
  reply["Status"] = true;
  reply["BackupTime"] = futils::FileModifyTime(futils::Root(NginxBackup::kInstantFile));
  // Stays null both when no process holds the database and when the look-up failed; the second
  // also leaves a log line.
  reply["OpenFiles"] = nullptr;
  auto open = futils::Lsof({futils::Root(nginxsites::kNginxDatabase)});
  if (!open) {
    rplog::Error("{} {}", futils::GetCalleRuntime(), open.error().text());
  } else if (!open->empty()) {
    reply["OpenFiles"] = *open;
  }
  WriteJSON(ctx, futils::JsonText(reply, 2));
}

// Runs inside the request, unlike the snapshot restores, so its error can be given to the console.
void instantBackupRestore(Context& ctx) {
  if (!RestRestricts(ctx)) return;
  if (auto restored = NginxBackup::InstantDBRestore(); !restored) {
    OutFalse(ctx, restored.error().text());
    return;
  }
  OutTrue(ctx);
}

void RegisterBackupRoutes(Router& router) {
  // kLong: copies of whole archives, a tree removal, a database rebuild.
  AddRoute(router.GET("/reverse-proxy/import/backup/{filename}", &reverseProxyBackupsImport,
                      Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/delete/backup/{filename}", &reverseProxyBackupsDelete,
                      Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/backups/list", &reverseProxyBackupsList, Cost::kQuick));
  AddRoute(router.GET("/reverse-proxy/download/backup/{filename}", &reverseProxyBackupsDownload,
                      Cost::kLong));
  // Quick, since the handler just checks the name and queues the restore; the long part runs in
  // the background pool.
  AddRoute(router.GET("/reverse-proxy/restore/backup/{filename}", &reverseProxyBackupsRestore,
                      Cost::kQuick));
  AddRoute(
      router.GET("/reverse-proxy/remove-all_backups", &reverseProxyBackupsRemoveAll, Cost::kLong));
  AddRoute(router.GET("/reverse-proxy/restore/database/{filename}",
                      &reverseProxyBackupsDatabaseRestore, Cost::kQuick));
  AddRoute(router.GET("/instantbackup/status", &instantBackupStatus, Cost::kQuick));
  AddRoute(router.GET("/instantbackup/restore", &instantBackupRestore, Cost::kLong));
}

}  // namespace HTTPServ
