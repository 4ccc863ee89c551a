/*
 * Keeps two kinds of backup of the nginx setup and puts them back. BackupWholeConf packs the
 * configuration tree and the site database into a timestamped archive in the snapshot directory,
 * which BackupConfList lists and Restore or RestoreDB unpack again. InstantBackup keeps a single
 * SQL dump of the database, renewed when the database changes and replayed when it fails its
 * integrity check; the change time stored in NginxInstantBackupTime ties one call to the next. New
 * content is prepared in temporary files first and enters the live database in place, with the
 * pooled connections closed around that step.
 */
#include "daemon/nginx/NginxBackup/NginxBackup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/NginxSettings/NginxSettings.h"
#include "core/compressor/compressor.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "core/sockets/settings.h"
#include "sites/nginxsites/tables.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/csqlite/csqlite.h"
#include "storage/dbpool/dbpool.h"
#include "storage/notifs/notifs.h"

namespace NginxBackup {

namespace {

namespace fs = std::filesystem;
using futils::Root;

// The live database's path under the current root; connections are closed by this same path.
std::string Database() { return Root(nginxsites::kNginxDatabase); }

// The database's last change in Unix nanoseconds. In WAL mode a write lands
// in the -wal file and the main file changes only at a checkpoint, so the
// newer of the two counts. Only stat(): opening SQLite's files ourselves
// would drop the locks of the connections we hold.
std::int64_t DatabaseChangeTime() {
  const std::string live = Database();
  return std::max(getModifyTime(live), getModifyTime(live + "-wal"));
}

// Reports a restore step; in this code 100 means done and 110 means failed.
void Progress(int percent, const std::string& text) {
  notifs::BuildProgress(percent, text, kRestoreProgress);
}

std::int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(futils::Now().time_since_epoch()).count();
}

// A private directory for archives that hold the site database and keys.
void CreatePrivateDir(const std::string& dir) {
  // The mode is set separately so that it also applies to a directory that already existed and
  // does not depend on the umask.
  futils::CreateDir(dir);
  ::chmod(dir.c_str(), 0700);
}

// `mod` is in whole seconds, unlike the nanoseconds of getModifyTime(), so the two must not be
// compared.
struct FileInfo {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mod = 0;
};

// The non-directory entries directly inside `dir` with their times.
std::vector<FileInfo> Entries(const std::string& dir) {
  std::vector<FileInfo> out;
  std::error_code ec;
  // A directory that cannot be opened gives an empty list, not an error.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    // lstat() describes a symlink itself, so a link to a directory is listed as an entry with the
    // link's own size and time.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({e.path().string(), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec)});
  }
  return out;
}

// Every regular file of the extracted tree `from` copied over `to`.
futils::Result<> CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  // This merges: files of the same name are overwritten, and files that exist only in `to` stay.
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  if (ec) return futils::Fail(fmt::format("copy {}: {}", from.string(), ec.message()));
  return {};
}

// The content of `source` put into the live database, which the web
// console and our own connections may hold open: through SQLite's backup
// API into the file in place, never by replacing it under them.
futils::Result<> ReplaceDatabase(const std::string& source, mode_t mode) {
  const std::string live = Database();
  // Closed before the restore and again after it, so that a connection opened in between is not
  // kept either. When the restore fails, the mode is left as it was.
  dbpool::ClosePath(live);
  if (auto r = csqlite::RestoreDatabaseFile(source, live); !r) return r;
  // By path: an open and close of the file would drop our connections' locks.
  (void)dbpool::SetFileOwnerAndMode(live, mode);
  dbpool::ClosePath(live);
  return {};
}

// Owns a uniquely named directory and removes it with its content at the end of the scope, which
// covers every early return of the callers. When creation fails the path is empty, and callers
// must test for that before they build paths from it.
class TempDir {
 public:
  explicit TempDir(const std::string& parent) {
    futils::CreateDir(parent);
    // mkdtemp() writes the unique name over the X's in place and creates the directory with mode
    // 0700.
    std::string tmpl = parent + "/.tmp.XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) (void)futils::RmRF(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Decides from the name alone whether an archive member may be unpacked: anything under
// etc/nginx/, the two database files, and the directories that lead to them.
// "./etc/nginx/nginx.conf" passes, while "etc/passwd" and "etc/nginx/../passwd" do not.
bool AllowedMember(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  // Tested after the "./" prefixes are gone, so that ".//etc/nginx" is seen as the absolute path
  // "/etc/nginx".
  if (name.starts_with('/')) return false;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Whole components are compared: "a..b" is an ordinary name, and only ".." itself is refused.
    // Without a slash left, substr() takes all of the rest.
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // tar lists directories with a trailing slash; without it "etc/nginx/" matches the table below.
  if (name.ends_with('/')) name.remove_suffix(1);
  // Parent directories are matched exactly, so listing "etc" does not open up the rest of etc. The
  // empty name is what remains of "./", the archive's top.
  static constexpr std::string_view kDirs[] = {"",
                                               "etc",
                                               "etc/nginx",
                                               "home",
                                               "home/zelmar",
                                               "home/zelmar/SQLITE",
                                               "home/zelmar/nginx",
                                               "home/zelmar/nginx/restore",
                                               "home/zelmar/nginx/restore/dumps"};
  if (std::find(std::begin(kDirs), std::end(kDirs), name) != std::end(kDirs)) return true;
  return name.starts_with("etc/nginx/") || name == "home/zelmar/SQLITE/nginx.db" ||
         name == "home/zelmar/nginx/restore/dumps/nginx.dump";
}

// Answers nanoseconds since the Unix epoch, or 0 when stat() fails. The 0 lets
// DatabaseChangeTime() take the main file's time when there is no -wal file.
std::int64_t getModifyTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Removes the oldest files below `dir`, at any depth, once they exceed the cap, and goes on to 100
// MiB under it so that the next backups have room. With a cap of 5000, cleaning starts at 5001 MiB
// and ends at 4900 MiB or less.
futils::Result<> dirSizeClean(const std::string& dir, std::int64_t cap_mb) {
  const std::string tag = futils::GetCalleRuntime();
  std::vector<FileInfo> files;
  std::int64_t total = 0;
  std::error_code ec;
  // Advanced with increment(ec) because the plain ++ of a range loop would throw on an unreadable
  // directory.
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    files.push_back({it->path().string(), static_cast<std::int64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    total += st.st_size;
  }
  // A walk that broke off returns here, before any file is removed on the strength of a partial
  // list.
  if (ec) return futils::Fail(ec.message());
  constexpr std::int64_t kMiB = 1048576;
  // The division drops the fraction: 5000.9 MiB still counts as 5000 and is within a cap of 5000.
  if (total / kMiB <= cap_mb) return {};
  std::sort(files.begin(), files.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.mod < b.mod; });
  // Bytes, not whole megabytes: small files count too.
  const std::int64_t floor = std::max<std::int64_t>(0, cap_mb - 100) * kMiB;
  for (const auto& f : files) {
    if (total <= floor) break;
    notifs::SquidAdminMysql(
        1,
        fmt::format("Reverse-Proxy: Removing backup container {} ({} bytes) to make disk space",
                    f.path, f.size),
        "", "", 0);
    if (::unlink(f.path.c_str()) != 0) {
      rplog::Error("{} Failed to remove {}: {}", tag, f.path, std::strerror(errno));
      // The size is not subtracted for a file that stayed, so a younger one is removed in its
      // place.
      continue;
    }
    total -= f.size;
  }
  return {};
}

// Puts two forms of the database under `root`: a file copy at its usual path, and an SQL dump.
// Both lie where Restore() looks for them after unpacking.
futils::Result<> BackupDatabase(const std::string& root) {
  const std::string tag = futils::GetCalleRuntime();
  futils::CreateDir(root + "/home/zelmar/SQLITE");
  futils::CreateDir(root + kRestoreDumps);
  auto db = SqliteConns::NginxConnectRO();
  if (!db) return db.error();
  if (auto ping = (*db)->Ping(); !ping) {
    rplog::Error("{} Failed to ping database: [{}] {}", tag, Database(), ping.error().text());
    return ping.error();
  }
  // A database without any service is refused, so that an empty setup does not become a backup.
  if (csqlite::CountRows(**db, "nginx_services") == 0) {
    return futils::Fail("nginx services table did not stores entries");
  }
  // The backup API gives a consistent copy of a database in WAL mode.
  if (auto r = csqlite::BackupDatabaseFile(Database(), root + nginxsites::kNginxDatabase); !r) {
    rplog::Error("{} {}", tag, r.error().text());
  }
  // The dump decides the result: its failure fails the backup, while a failed file copy above is
  // only logged.
  if (auto r = csqlite::DumpSQLITEDatabase(Database(),
                                           root + std::string(kRestoreDumps) + "/nginx.dump");
      !r) {
    return futils::Fail(fmt::format("{} error backuping database {}", tag, r.error().text()));
  }
  return {};
}

// Builds one archive: it checks the age and size limits, collects database and configuration in a
// staging directory, packs that, then thins out old archives. Failures end the run with a
// notification or a log line, since there is no result to return.
void BackupWholeConf() {
  const std::string tag = futils::GetCalleRuntime();
  if (sockets::GET_INFO_INT("EnableNginx") == 0) return;
  const std::string dir = Root(kSnapshotDir);
  const std::string archive = fmt::format("{}/{}.tgz", dir, UnixSeconds());
  std::int64_t cap = sockets::GET_INFO_INT("NginxBackupMaxSize");
  // An unset or zero setting means 5000 MB.
  if (cap == 0) cap = 5000;

  CreatePrivateDir(dir);
  std::int64_t newest = 0;
  for (const auto& e : Entries(dir)) newest = std::max(newest, e.mod);
  // At most one archive in ten minutes, judged by the newest file. The division rounds down: 599
  // seconds give 9 and skip, 600 give 10 and go on. An empty directory leaves `newest` at 0 and
  // never skips.
  if (newest > 0 && (UnixSeconds() - newest) / 60 < 10) return;

  std::int64_t size_mb = futils::DirectorySizeKiB(dir) / 1024;
  if (size_mb > cap) {
    if (auto r = dirSizeClean(dir, cap); !r) rplog::Error("{} {}", tag, r.error().text());
    // Measured again because the cleanup may fail or remove too little; the second comparison with
    // the cap decides whether the backup goes on.
    size_mb = futils::DirectorySizeKiB(dir) / 1024;
  }
  sockets::SET_INFO_INT("NginxBackupCurSize", size_mb);
  if (size_mb > cap) {
    notifs::SquidAdminMysql(
        0,
        fmt::format(
            "Reverse-proxy Backup directory size ({}MB) is greater than backup max size ({}MB)",
            size_mb, cap),
        "The configuration backup was aborted,\nPlease make more space by deleting some backup "
        "containers",
        "", 0);
    return;
  }

  // Staged on disk until the function returns; the destructor clears it on every path.
  TempDir root(Root("/home/zelmar/nginx/backups"));
  if (root.path().empty()) return;
  if (auto r = BackupDatabase(root.path()); !r) {
    notifs::SquidAdminMysql(1, "Unable to backup reverse-proxy configuration", r.error().text(), "",
                            0);
    return;
  }
  const std::string target = root.path() + "/etc/nginx";
  futils::CreateDir(target);
  std::vector<std::string> argv{futils::FindProgram("cp"), "-rf"};
  std::error_code ec;
  std::vector<std::string> entries;
  // The entries are passed to cp one by one as arguments. Names with a leading dot at the top
  // level are left out; those deeper down go along with their directory.
  for (const auto& e : fs::directory_iterator(Root("/etc/nginx"), ec)) {
    if (!e.path().filename().string().starts_with('.')) entries.push_back(e.path().string());
  }
  std::sort(entries.begin(), entries.end());
  argv.insert(argv.end(), entries.begin(), entries.end());
  argv.push_back(target + "/");
  // Without entries cp would get a destination and no source and would fail; the archive then
  // holds just the database and an empty etc/nginx.
  if (!entries.empty()) {
    futils::RunSpec spec;
    spec.argv = argv;
    spec.timeout = std::chrono::minutes(10);
    auto ran = futils::RunProcess(spec);
    if (!ran.ok()) {
      const std::string error = ran.start_error ? ran.start_error->text() : ran.wait_error->text();
      rplog::Error("{} {}", tag, ran.output);
      notifs::SquidAdminMysql(1, "Unable to Copy reverse-proxy configuration",
                              error + "\n" + ran.output, "", 0);
      return;
    }
  }
  // Written under another name in the same directory and renamed when complete, so a half-written
  // file never carries the final .tgz name. The mode is narrowed before the rename for the same
  // reason.
  const std::string temp_archive = archive + ".part";
  // The staging path is also the prefix to strip: members must begin with etc/ or home/, as
  // AllowedMember() and Restore() expect.
  auto packed = compressor::CompressDirectoyStrip(root.path(), temp_archive, root.path());
  if (packed) {
    ::chmod(temp_archive.c_str(), 0600);
    fs::rename(temp_archive, archive, ec);
    // A failed rename is turned into a packing error, so the branch below removes the .part file
    // in both cases.
    if (ec) packed = futils::Fail(ec.message());
  }
  if (!packed) {
    futils::DeleteFile(temp_archive);
    rplog::Error("{} {}", tag, packed.error().text());
    notifs::SquidAdminMysql(
        1, "Unable to compress backup reverse-proxy configuration:", packed.error().text(), "", 0);
    return;
  }
  const std::int64_t size = futils::FileSize(archive);
  // An archive under 2048 bytes is taken as holding nothing useful and is deleted.
  if (size < 2048) {
    rplog::Info("{} backup {} {} bytes [REMOVED]", tag, archive, size);
    futils::DeleteFile(archive);
  }
  sockets::SET_INFO_INT("NginxBackupCurFiles", static_cast<std::int64_t>(Entries(dir).size()));
  // A limit by number, besides the limit by size applied before the backup.
  if (auto r = futils::KeepLastNFiles(dir, 50); !r) {
    rplog::Error("{} Error {}", tag, r.error().text());
    return;
  }
  rplog::Info("{} backup {} {} bytes", tag, archive, size);
}

BackupList BackupConfList() {
  BackupList list;
  auto entries = Entries(Root(kSnapshotDir));
  // Newest first. The names carry no directory, which is the form Restore() and RestoreDB() take.
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.mod > b.mod; });
  for (const auto& e : entries) {
    list.List.push_back({fs::path(e.path).filename().string(), e.mod, e.size});
  }
  return list;
}

// Puts a whole snapshot back. The name, the member list and the extraction are settled before
// anything live changes, and a failure in one of them ends at 110. After that come the
// configuration files, the dump, the database and the nginx restart, in that order.
void Restore(const std::string& name) {
  const std::string tag = futils::GetCalleRuntime();
  const std::string archive = Root(kSnapshotDir) + "/" + name;
  Progress(10, "Restoring " + name);
  // A name from a request never leads out of the snapshot directory.
  if (!futils::IsPlainFileName(name)) {
    Progress(110, "Testing " + name + " Failed");
    rplog::Error("{} Uncompressing {} error: {} no such file", tag, name, archive);
    notifs::BuildLog(archive + " no such file", kRestoreProgressLog);
    return;
  }

  futils::RunSpec list;
  // Lists the names without unpacking; a single member outside AllowedMember() refuses the whole
  // archive.
  list.argv = {futils::FindProgram("tar"), "-tzf", archive};
  list.timeout = std::chrono::seconds(40);
  list.capture_stderr = false;  // tar's warnings are not member names
  auto listed = futils::RunProcess(list);
  std::string refused;
  if (listed.ok()) {
    for (const auto line : futils::SplitLines(listed.output)) {
      if (!AllowedMember(line)) {
        refused = fmt::format("archive member not allowed: {}", line);
        break;
      }
    }
  }
  if (!listed.ok() || !refused.empty()) {
    // Either the refused member, or the process error followed by what tar had printed.
    const std::string output = !refused.empty() ? refused
                                                : (listed.start_error ? listed.start_error->text()
                                                                      : listed.wait_error->text()) +
                                                      "\n" + listed.output;
    Progress(110, "Testing " + name + " Failed");
    rplog::Error("{} Uncompressing {} error: {}", tag, name, output);
    notifs::BuildLog(output, kRestoreProgressLog);
    return;
  }

  // Extracted aside first: a failed extraction leaves the live tree as it
  // was, and links in the archive are never created.
  TempDir staging(Root("/home/zelmar/SQLITE"));
  Progress(20, "{uncompress} " + name);
  // An empty path means that the staging directory was not created; it must not reach the
  // extraction as a target.
  auto extracted = staging.path().empty() ? futils::Result<>(futils::Fail("no temporary directory"))
                                          : compressor::UntarTgz(archive, staging.path());
  if (!extracted) {
    Progress(110, "{uncompressing} " + name + " Failed");
    rplog::Error("{} Uncompressing {} error: {}", tag, name, extracted.error().text());
    notifs::BuildLog(extracted.error().text(), kRestoreProgressLog);
    return;
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Root("/etc/nginx"), ec)) {
    // Clears the regular files at the top level, so that a file absent from the snapshot does not
    // linger there. Subdirectories and symlinks stay. is_regular_file() follows links, hence the
    // second test.
    if (e.is_regular_file(ec) && !e.is_symlink(ec)) futils::DeleteFile(e.path().string());
  }
  const fs::path tree = fs::path(staging.path()) / "etc/nginx";
  if (fs::is_directory(tree, ec)) {
    if (auto r = CopyTree(tree, Root("/etc/nginx")); !r) {
      rplog::Error("{} {}", tag, r.error().text());
    }
  }
  const std::string dump = staging.path() + kRestoreDumps + "/nginx.dump";
  // The dump is only put in its place on disk; the database itself comes from the file copy below.
  if (futils::FileExists(dump)) {
    futils::CreateDir(Root(kRestoreDumps));
    fs::copy_file(dump, Root(kRestoreDumps) + "/nginx.dump", fs::copy_options::overwrite_existing,
                  ec);
  }

  Progress(50, "Restoring " + name);
  const std::string db = staging.path() + nginxsites::kNginxDatabase;
  // An archive without the file copy leaves the live database as it is.
  if (futils::FileExists(db)) {
    if (auto r = ReplaceDatabase(db, 0755); !r) rplog::Error("{} {}", tag, r.error().text());
  }
  dbpool::ClosePath(Database());
  sockets::SET_INFO_STR("NginxBackuprestored", name);
  // nginx is stopped and started only now, when files and database are both in place.
  Progress(70, "Restoring " + name);
  (void)NginxService::Stop();
  Progress(80, "Restoring " + name);
  (void)NginxService::Start();
  Progress(100, "Restoring " + name);
}

// Takes only the database out of a snapshot: the archive is unpacked aside, and neither the live
// configuration files nor the nginx process are touched. Unlike in Restore(), a failed database
// replacement ends at 110.
void RestoreDB(const std::string& name) {
  Progress(10, "Restoring " + name);
  TempDir temp(Root("/home/zelmar/SQLITE"));
  Progress(20, "{uncompress} " + name);
  if (!futils::IsPlainFileName(name)) {
    Progress(110, Root(kSnapshotDir) + "/" + name + " no such file");
    return;
  }
  auto extracted = temp.path().empty()
                       ? futils::Result<>(futils::Fail("no temporary directory"))
                       : compressor::UntarTgz(Root(kSnapshotDir) + "/" + name, temp.path());
  if (!extracted) {
    Progress(110, extracted.error().text());
    return;
  }
  const std::string source = temp.path() + nginxsites::kNginxDatabase;
  if (!futils::FileExists(source)) {
    Progress(110, source + " no such file");
    return;
  }
  if (auto r = ReplaceDatabase(source, 0644); !r) {
    Progress(110, r.error().text());
    return;
  }
  Progress(100, "Restoring " + name + " {success}");
}

// Runs the sqlite3 program's .dump and holds the whole text in memory. `out` is written only after
// the program succeeded, so a failed run leaves the previous dump alone.
futils::Result<> dumpSQLiteDB(const std::string& database, const std::string& out) {
  futils::RunSpec spec;
  spec.argv = {futils::FindProgram("sqlite3"), database, ".dump"};
  spec.fixed_env = false;
  // Messages on stderr would otherwise end up inside the SQL text.
  spec.capture_stderr = false;
  auto ran = futils::RunProcess(spec);
  if (!ran.ok()) return ran.start_error ? *ran.start_error : *ran.wait_error;
  return futils::ReplaceFile(out, ran.output, 0600);
}

void InstantDBBackup() {
  const std::string tag = futils::GetCalleRuntime();
  CreatePrivateDir(Root(kInstantDir));
  // Taken before the dump: a write while it runs leaves a newer time, and
  // the next run copies again.
  const std::int64_t changed = DatabaseChangeTime();
  if (auto r = dumpSQLiteDB(Database(), Root(kInstantFile)); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    // With the file gone, the next InstantBackup() finds no dump and tries again, whatever time is
    // stored.
    futils::DeleteFile(Root(kInstantFile));
    return;
  }
  // Stores when the database last changed, not when the dump was made, because InstantBackup()
  // tests it for equality with the change time.
  sockets::SET_INFO_INT("NginxInstantBackupTime", changed);
}

futils::Result<> checkSourceDB() {
  auto db = SqliteConns::NginxConnectRO();
  // A database that cannot be opened fails the check just like a damaged one.
  if (!db) return db.error();
  if (auto r = csqlite::CheckDatabaseIntegrity(**db); !r) {
    return futils::Wrap("check database integrity of database source: " + r.error().text(),
                        r.error());
  }
  return {};
}

// Rebuilds the database from an SQL dump in a temporary file and copies it over the live one only
// when nginx_services holds at least one row. Every earlier failure removes the temporary files
// and leaves the live database unchanged.
futils::Result<> RestoreSQLiteDB(const std::string& dump_path) {
  const std::string tag = futils::GetCalleRuntime();
  if (!futils::FileExists(dump_path)) return futils::Fail("read dump file: no such file");
  std::ifstream in(dump_path, std::ios::binary);
  const std::string dump((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A cheap guard against an empty or cut-off dump: 99 bytes are refused, 100 go on to the next
  // test.
  if (dump.size() < 100) {
    return futils::Fail(
        fmt::format("dump file too small ({} bytes), refusing to restore", dump.size()));
  }
  if (dump.find("CREATE TABLE") == std::string::npos) {
    return futils::Fail("dump file has no CREATE TABLE statements, refusing to restore");
  }
  std::string temp = Root("/home/zelmar/SQLITE/.nginx.db.restore.XXXXXX");
  // mkstemp() reserves the name by creating an empty file, which SQLite accepts as a new database.
  // The descriptor is not needed, since SQLite opens by path.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return futils::Fail("open new database: cannot create a temporary file");
  ::close(fd);
  const auto remove_temp = [&] {
    futils::DeleteFile(temp);
    // WAL mode may leave these two beside the file when a step fails.
    futils::DeleteFile(temp + "-wal");
    futils::DeleteFile(temp + "-shm");
  };
  const auto fail = [&](const std::string& text) {
    remove_temp();
    return futils::Fail(text);
  };
  sqlite3* db = nullptr;
  if (sqlite3_open(temp.c_str(), &db) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the close. SQLite usually hands
    // out a handle even when opening fails, and it must be closed; closing a null one does
    // nothing.
    const std::string e = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return fail("open new database: " + e);
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  char* error = nullptr;
  if (sqlite3_exec(db, dump.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string e = error ? error : "unknown error";
    // The error text was allocated by SQLite and is released with its own function, after the
    // copy.
    sqlite3_free(error);
    sqlite3_close(db);
    return fail("execute dump: " + e);
  }
  sqlite3_stmt* st = nullptr;
  // -1 means that the query failed, 0 that the table is empty; the two are reported differently
  // below.
  std::int64_t rows = -1;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM nginx_services", -1, &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    rows = sqlite3_column_int64(st, 0);
  }
  // Read before the calls below, which would replace the connection's last error.
  const std::string query_error = sqlite3_errmsg(db);
  // An open statement would keep sqlite3_close() from closing the connection. Finalizing a null
  // statement does nothing.
  sqlite3_finalize(st);
  // Folds the WAL into the file, which is then read as a closed file.
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr, nullptr,
               nullptr);
  sqlite3_close(db);
  // Tested only after the close, so that fail() removes files no connection holds open.
  if (rows < 0) return fail("verify restore (query nginx_services): " + query_error);
  if (rows == 0) return fail("restored database has 0 rows in nginx_services");

  const std::string live = Database();
  dbpool::ClosePath(live);
  if (auto r = csqlite::RestoreDatabaseFile(temp, live); !r) return fail(r.error().text());
  remove_temp();
  dbpool::ClosePath(live);
  (void)dbpool::SetFileOwnerAndMode(live, 0755);
  rplog::Info("{} RestoreSQLiteDB: restored {} nginx_services from dump", tag, rows);
  return {};
}

futils::Result<> InstantDBRestore() {
  const std::string tag = futils::GetCalleRuntime();
  // Having no dump is not an error: nothing is restored and the caller gets success.
  if (!futils::FileExists(Root(kInstantFile))) return {};
  if (auto r = RestoreSQLiteDB(Root(kInstantFile)); !r) {
    rplog::Error("{} Unable to restore database [{}]", tag, r.error().text());
    return r;
  }
  dbpool::ClosePath(Database());
  rplog::Warn("{} Restored corrupted database successfully", tag);
  notifs::SquidAdminMysql(1, "Successfully restored Reverse-Proxy database via InstantBackup", "",
                          "", 0);
  NginxSettings::StartUP();
  return {};
}

// Chooses between dumping and restoring by comparing the stored change time with the present one.
// Say the last dump stored 100: while the database still reads 100 it is only checked, and at 101
// it is checked and dumped again, which stores 101.
void InstantBackup() {
  const std::string tag = futils::GetCalleRuntime();
  const std::int64_t t = sockets::GET_INFO_INT("NginxInstantBackupTime");
  const std::int64_t m = DatabaseChangeTime();
  if (!futils::FileExists(Root(kInstantFile))) {
    InstantDBBackup();
    return;
  }
  // Tested for equality, not order: a database with an older time counts as changed too. A stored
  // 0 means that no time is known.
  if (t != 0 && t == m) {
    // Nothing changed since the dump, so a failed check can be repaired from it without losing
    // later edits.
    if (!checkSourceDB()) (void)InstantDBRestore();
    return;
  }
  if (t != 0) rplog::Info("{} Configuration database as been modified, backup it", tag);
  // Checked before the dump, so that a damaged database does not overwrite the last good copy;
  // that copy is restored instead.
  if (!checkSourceDB()) {
    (void)InstantDBRestore();
    return;
  }
  InstantDBBackup();
}

}  // namespace NginxBackup
