/*
 * Removes generated nginx files that no enabled site needs, empties the staging tree, and finds
 * and signals the running master. CleanWebAndProxies reads the enabled sites first, then lists
 * each include directory, deletes the names that match no site and, if asked, calls Reload once at
 * the end. Reload gets its target from GetPID, which tries the pid file, the command line, the
 * status listener and netstat in that order. LiveTreeTurn guards the live tree with one
 * process-wide lock and a count per thread, while CleanTempDirs uses the separate staging lock.
 */
#include "control/nginxtools/housekeeping.h"

#include <dirent.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "control/nginxtools/NginxPermissions/NginxPermissions.h"
#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/staging.h"
#include "core/futils/atomicfile.h"
#include "core/futils/caller.h"
#include "core/futils/exec.h"
#include "core/futils/files.h"
#include "core/futils/oserror.h"
#include "core/futils/process.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/dbpool/rows.h"
#include "storage/ipclass/netstat/netstat.h"

namespace nginxtools {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStaging = "/etc/nginx-temp/builder";
// Covers the whole read of the site list, not each row, because the time is fixed once when
// QueryDeadline is built.
constexpr auto kEnabledSitesDeadline = 5s;
// Applies to each command on its own: a Reload that runs reload, reopen and setcap can spend up to
// about 360 seconds in them.
constexpr auto kCommandLimit = 120s;
constexpr int kStatusPort = 1842;

// A file in these directories lives only as long as its name matches an enabled site, so a
// directory added here loses everything else in it. The exception is root-directives, which has
// its own rule in CleanWebAndProxies.
constexpr std::string_view kCleanedDirs[] = {
    "/etc/nginx/stream.d",   "/etc/nginx/reverse.d",     "/etc/nginx/upstream.d",
    "/etc/nginx/backends.d", "/etc/nginx/sites-enabled", "/etc/nginx/root-directives"};
// Must stay equal to the entry in kCleanedDirs, since the comparison by text selects the
// ServerDebug rule. Otherwise a file such as "5.conf" would be deleted even for an enabled site 5,
// whose kept names are "5" and "0-5.conf" but not "5.conf".
constexpr std::string_view kRootDirectives = "/etc/nginx/root-directives";

// Files of one site, "{}" standing for its id, in deletion order.
constexpr std::string_view kSiteFiles[] = {
    "/etc/nginx/fastcgi/{}.conf",
    "/etc/nginx/caches/{}.conf",
    "/etc/nginx/reverse.d/0-{}.conf",
    "/etc/nginx/stream.d/0-{}.conf",
    "/etc/nginx/modsecurities/nginx-{}.conf",
    "/etc/nginx/modsecurities/locations-{}.conf",
    "/etc/nginx/modsecurities/whiterules-{}.conf",
    "/etc/nginx/modsecurities/modsecurity-{}.conf",
    "/etc/nginx/modsecurities/loader-{}.conf",
    "/etc/nginx/modsecurities/modsecurity-{}.conf.build",
    "/etc/nginx/templates/error_page.502.{}.html",
    "/etc/nginx/templates/error_page.403.{}.html",
    "/etc/nginx/templates/error_page.496.{}.html",
    "/etc/nginx/templates/error_page.400.{}.html",
    "/etc/nginx/templates/error_page.404.{}.html",
    "/etc/nginx/templates/error_page.500.{}.html",
    "/etc/nginx/root-directives/{}.conf",
    "/etc/nginx/root-directives/ServerDebug.{}.conf",
    "/etc/nginx/mainconfig_{}.conf",
};

// Both the search for the master and the -c argument of Reload use this exact text, so a master
// started with another spelling of the path is not recognised by its command line.
std::string ConfPath() { return futils::Root("/etc/nginx/nginx.conf"); }
std::string PidPath() { return futils::Root("/run/nginx.pid"); }

// True when the process's command line names this root's configuration:
// only such a process is ever taken for the master in place of the one
// found, so no other program gets nginx's signals.
bool NamesOurConfig(int pid) {
  // The path may stand anywhere in the command line, so the order of the options does not matter.
  // Pid 0 and init are ruled out before the lookup.
  return pid > 1 && futils::ProcessCommandLine(pid).find(ConfPath()) != std::string::npos;
}

// Interrupts a statement of a leased connection once the deadline passes,
// and removes itself when the walk is over (the connection goes back to
// the pool).
class QueryDeadline {
 public:
  QueryDeadline(sqlite3* db, std::chrono::steady_clock::duration limit)
      : db_(db), until_(std::chrono::steady_clock::now() + limit) {
    // SQLite calls Check about every 1000 virtual machine instructions, which keeps the cost of
    // reading the clock low.
    sqlite3_progress_handler(db_, 1000, &QueryDeadline::Check, this);
  }
  // Without this the pooled connection would keep a pointer to a destroyed object and use it in
  // the next query.
  ~QueryDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }
  // SQLite holds the address of this object, and the destructor of a copy would remove the handler
  // while the original still needs it.
  QueryDeadline(const QueryDeadline&) = delete;
  QueryDeadline& operator=(const QueryDeadline&) = delete;

 private:
  // Static because SQLite takes a plain function pointer; the object comes back through the void
  // pointer. A result other than 0 makes the running step fail with SQLITE_INTERRUPT.
  static int Check(void* self) {
    return std::chrono::steady_clock::now() > static_cast<QueryDeadline*>(self)->until_ ? 1 : 0;
  }
  sqlite3* db_;
  std::chrono::steady_clock::time_point until_;
};

struct EnabledSites {
  std::set<std::string> names;  // "2-5.conf", "0-5.conf", "5"
  std::set<std::int64_t> ids;
};

// The enabled-site names, or nothing when any part of the list could not
// be read (the caller must then delete nothing).
std::optional<EnabledSites> ReadEnabledSites(const std::string& tag) {
  auto handle = SqliteConns::NginxConnectRO();
  if (!handle) {
    rplog::Error("{} Failed to open SQLite database {}", tag, handle.error().text());
    return std::nullopt;
  }
  auto conn = (*handle)->Acquire();
  if (!conn) {
    rplog::Error("{} Failed to open SQLite database {}", tag, conn.error().text());
    return std::nullopt;
  }
  // Declared after the lease and before the statement, so on every return the statement goes
  // first, then the handler, and the connection is given back last.
  QueryDeadline deadline(conn->raw(), kEnabledSitesDeadline);
  // A site whose enabled column holds NULL or a number other than 1 is not listed, and its files
  // count as leftovers.
  auto st = conn->Prepare("SELECT zorder, ID FROM nginx_services WHERE enabled=1");
  if (!st) {
    rplog::Error("{} Query failed: {}", tag, st.error().text());
    return std::nullopt;
  }
  EnabledSites sites;
  auto scan_failed = [&](const futils::Error& e) {
    rplog::Error("{} Failed to scan row: {}", tag, e.text());
  };
  auto read = dbpool::ForEachRow(*st, scan_failed, [&](dbpool::Statement& row) -> futils::Result<> {
    // SQLite lets a column hold values of other types and converts NULL to 0 when asked for an
    // integer. A converted id would leave the real site out of the list and expose its files to
    // deletion, so such a row is reported as an error instead.
    for (int column : {0, 1}) {
      if (row.ColumnType(column) != SQLITE_INTEGER) {
        return futils::Fail(
            fmt::format("column {} ({}): {} is not an integer", column, row.ColumnName(column),
                        row.IsNull(column) ? "NULL" : "\"" + row.Text(column) + "\""));
      }
    }
    const std::int64_t order = row.Int64(0);
    const std::int64_t id = row.Int64(1);
    const std::string name = fmt::format("{}-{}.conf", order, id);
    rplog::Debug("{} ADD: ups[{}]=True", tag, name);
    sites.names.insert(name);
    // This form is kept whatever the order is, because reverse.d and stream.d also hold files
    // named "0-<id>.conf". With order 0 it equals the name above and the set keeps one.
    sites.names.insert(fmt::format("0-{}.conf", id));
    sites.names.insert(std::to_string(id));
    sites.ids.insert(id);
    return {};
  });
  if (!read) return std::nullopt;
  return sites;
}

// Walks below `path` (links not followed), adding every entry that is not
// a directory as `rel`-prefixed relative path; returns the first failure.
std::string Walk(const std::string& path, const std::string& rel, DirFiles& out) {
  struct stat st {};
  // An entry that disappears between readdir and this call also ends the walk with an error.
  if (::lstat(path.c_str(), &st) != 0) return futils::OsError("lstat", path, errno);
  if (!S_ISDIR(st.st_mode)) {
    out.files.insert(rel);
    return "";
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return futils::OsError("open", path, errno);
  std::vector<std::string> names;
  int read_errno = 0;
  while (true) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      read_errno = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  if (read_errno != 0) return futils::OsError("readdirent", path, read_errno);
  // The names are complete and the directory is closed before the recursion, so a deep tree holds
  // one directory open at a time. Sorting makes the visiting order the same on every run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string err = Walk(path + "/" + name, rel.empty() ? name : rel + "/" + name, out);
    if (!err.empty()) return err;
  }
  return "";
}

// The parent rule of the master lookups: a process found through its
// socket or command line stands for its parent, when that parent is our
// nginx too.
int MasterOf(int pid, int ppid) {
  // For example, a worker 812 with parent 800, whose command line names our configuration, gives
  // 800. A master 800 started by some other program stays 800.
  if (ppid > 1 && NamesOurConfig(ppid)) return ppid;
  return pid;
}

// Best effort: a missing setcap only gives a warning, and the result of the command is dropped.
// The capability is attached to the binary, so it takes effect for processes started from it
// afterwards.
void SetCap(const std::string& nginx, const std::string& tag) {
  const std::string setcap = futils::FindProgram("setcap");
  if (setcap.empty()) {
    rplog::Warn("{}: setcap not exists on the system, transparent outgoing will not be available",
                tag);
    return;
  }
  (void)futils::RunProcess(
      {.argv = {setcap, "cap_net_bind_service=+ep", nginx}, .timeout = kCommandLimit});
}

}  // namespace

namespace {

// Allocated once and never freed, so threads still running while the program exits do not meet a
// destroyed mutex.
std::shared_mutex& LiveTreeLock() {
  static auto* m = new std::shared_mutex;
  return *m;
}

// How many LiveTreeTurns this thread holds.
thread_local int t_turns = 0;

}  // namespace

// Only the outermost turn of a thread locks, because locking a std::shared_mutex again on the same
// thread is undefined. The first turn moves the count from 0 to 1 and locks; a nested one moves it
// from 1 to 2 and returns. The kind of the outermost turn therefore holds for all turns inside it.
LiveTreeTurn::LiveTreeTurn(Kind kind) : kind_(kind) {
  if (t_turns++ > 0) return;
  if (kind_ == Kind::kWhole) {
    LiveTreeLock().lock();
  } else {
    LiveTreeLock().lock_shared();
  }
  held_ = true;
}

// Must run on the thread that built the turn, since both the count and the lock belong to that
// thread. Turns must end in reverse order, or the lock is released while an inner one still relies
// on it.
LiveTreeTurn::~LiveTreeTurn() {
  --t_turns;
  if (!held_) return;
  if (kind_ == Kind::kWhole) {
    LiveTreeLock().unlock();
  } else {
    LiveTreeLock().unlock_shared();
  }
}

void CleanTempDirs() {
  // Held to the end, so a holder of the same lock never sees the tree half emptied.
  std::lock_guard staging(StagingLock());
  const std::string tag = futils::GetCalleRuntime();
  const std::string base = futils::Root(kStaging);
  futils::CreateDir(base);
  for (const char* sub : {"ElasticSearch", "reverse.d", "stream.d", "maps.d", "logformat"}) {
    futils::CreateDir(base + "/" + sub);
  }
  for (const char* sub : {"reverse.d", "stream.d", "logformat", "maps.d"}) {
    auto files = futils::ScanDir(base + "/" + sub);
    // A directory that cannot be listed is passed over, and the others are still emptied.
    if (!files) continue;
    for (const std::string& path : *files) {
      rplog::Debug("{} Removing {}", tag, path);
      futils::DeleteFile(path);
    }
  }
  // A lone "#" is an empty comment to nginx, so an include that names one of these files still
  // finds it and reads nothing.
  for (const char* file : {"/pagespeed.conf", "/ElasticSearch/ElasticSearch.conf"}) {
    if (auto put = futils::ReplaceFile(base + file, "#"); !put) {
      rplog::Error("{} {} {}", tag, base + file, put.error().text());
    }
  }
}

DirFiles listDirFiles(const std::string& dir) {
  DirFiles out;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    out.error = futils::Fail(futils::OsError("lstat", dir, errno));
    return out;
  }
  // lstat does not follow links, so a link to a directory ends here as well.
  if (!S_ISDIR(st.st_mode)) {
    // A file given as the directory is itself the one entry, as ".".
    out.files.insert(".");
    return out;
  }
  if (std::string err = Walk(dir, "", out); !err.empty()) out.error = futils::Fail(err);
  // Walk adds its empty prefix when the directory was replaced by something else after the check
  // above.
  out.files.erase("");
  return out;
}

bool CleanWebAndProxies(bool reboot) {
  const std::string tag = futils::GetCalleRuntime();
  rplog::Info("{} Starting CleanWebAndProxies (reboot: {})", tag, reboot);
  // Must come before any deletion: without the full list, files of enabled sites would look like
  // leftovers.
  const std::optional<EnabledSites> sites = ReadEnabledSites(tag);
  if (!sites) return false;

  static const RE2 kServerDebug(R"re(^ServerDebug.([0-9]+)\.conf)re");
  bool changed = false;
  for (std::string_view cleaned : kCleanedDirs) {
    const std::string dir = futils::Root(cleaned);
    DirFiles listed = listDirFiles(dir);
    if (listed.error) {
      // A partial listing is not used, and the remaining directories are still cleaned. The
      // function still returns true.
      rplog::Warn("{} Failed to list files in {}: {}", tag, dir, listed.error->text());
      continue;
    }
    for (const std::string& rel : listed.files) {
      // The whole relative path is compared, so "sub/0-5.conf" does not count as "0-5.conf" of
      // site 5.
      if (sites->names.count(rel) != 0) continue;
      if (cleaned == kRootDirectives) {
        std::int64_t id = 0;
        // With site 7 not enabled, "ServerDebug.7.conf" goes while "7.conf" does not match and
        // stays. A number too large for 64 bits fails the match too, so that file is kept.
        if (!RE2::PartialMatch(rel, kServerDebug, &id)) continue;
        if (sites->ids.count(id) != 0) continue;
      }
      rplog::Info("{} Removing {}/{}", tag, dir, rel);
      futils::DeleteFile(dir + "/" + rel);
      changed = true;
    }
  }

  // One reload serves all directories, and none happens without a deletion, because each reload
  // replaces the workers. A failed reload is only logged; the result speaks for the cleaning
  // alone.
  if (reboot && changed) {
    rplog::Info("{} Reloading Nginx due to changes", tag);
    if (const bool reloaded = Reload(); !reloaded) {
      rplog::Error("{} Failed to reload Nginx: {}", tag, reloaded);
    }
  }
  rplog::Info("{} CleanWebAndProxies completed (found changes: {})", tag, changed);
  return true;
}

// Does not reload nginx, so running workers keep serving the site until the next reload. Missing
// files are passed over and failures are logged, so a second call for the same id also returns
// true.
bool RemoveWebsite(std::int64_t id) {
  const std::string tag = futils::GetCalleRuntime();
  if (id == 0) {
    rplog::Warn("{} Invalid serviceID (0) provided", tag);
    return false;
  }
  rplog::Info("{} Starting for serviceID {}", tag, id);
  const std::string backup = futils::Root(fmt::format("/home/zelmar/modsecurity_backup_{}", id));
  if (futils::FileExists(backup)) {
    rplog::Info("{} Removing backup directory {}", tag, backup);
    if (auto rm = futils::RmRF(backup); !rm) {
      rplog::Warn("{} Failed to remove {}: {}", tag, backup, rm.error().text());
    }
  }
  // For id 5 the fourth pattern gives "/etc/nginx/stream.d/0-5.conf". Names with another order,
  // such as "2-5.conf", are left to CleanWebAndProxies once the site is no longer enabled.
  for (std::string_view pattern : kSiteFiles) {
    const std::string path = futils::Root(fmt::format(fmt::runtime(pattern), id));
    if (!futils::FileExists(path)) continue;
    rplog::Info("{} Removing file {}", tag, path);
    futils::DeleteFile(path);
  }
  rplog::Info("{} removeWebsite completed for serviceID {}", tag, id);
  return true;
}

int BytNetstat() {
  const std::string tag = futils::GetCalleRuntime();
  const std::string netstat = futils::FindProgram("netstat");
  if (netstat.empty()) return 0;
  const std::string cmd = fmt::format("{} -lptn", netstat);
  rplog::Debug("{} [{}]", tag, cmd);
  const futils::ExecResult run = futils::ExecuteShell(cmd);
  if (!run.ok()) rplog::Error("{} {} {}", tag, run.error->text(), run.output);
  static const RE2 kListener(R"re(^tcp\s+[0-9]+\s+.*?:([0-9]+)\s+.*?LISTEN.*?([0-9]+)/nginx:)re");
  for (std::string_view raw : futils::SplitLines(run.output)) {
    const std::string_view line = futils::Trim(raw);
    if (line.empty()) continue;
    int port = 0;
    int pid = 0;
    if (!RE2::PartialMatch(line, kListener, &port, &pid)) {
      rplog::Debug("{} [{}] NOT FOUND", tag, line);
      continue;
    }
    rplog::Debug("{}  * * * * [{}] * ** *  FOUND", tag, pid);
    if (futils::ProcessExists(pid)) return pid;
    rplog::Debug("{}  * * * * [{}] * ** *  NOT RUNNING PROCESS", tag, pid);
  }
  rplog::Debug("{} Not PID FOUND RETURN 0", tag);
  return 0;
}

int GetPID() {
  const std::string tag = futils::GetCalleRuntime();
  // A pid file left by a stopped master names no live process, and the search goes on.
  if (const int pid = futils::GetPIDFromFile(PidPath()); futils::ProcessExists(pid)) return pid;

  // Quoting makes the dots in the path match only dots.
  const std::string pattern = "nginx.*?-c " + RE2::QuoteMeta(ConfPath());
  if (const int pid = futils::PIDOFPattern(pattern); futils::ProcessExists(pid)) {
    const int ppid = futils::GetPPID(pid);
    // A parent pid below 6 is not examined as a master. Otherwise the parent replaces the process
    // only if it runs our configuration.
    const int found = ppid < 6 ? pid : MasterOf(pid, ppid);
    if (found > 0) return found;
  }

  const std::vector<std::int64_t> listeners = netstat::WhoListens("127.0.0.1", kStatusPort);
  if (!listeners.empty()) {
    // Workers inherit the listening socket, so the process found may be a worker; MasterOf then
    // moves up to its parent. A parent pid of 0 ends the search without trying netstat.
    const int pid = static_cast<int>(listeners.front());
    rplog::Debug("{}: Return pid {} (127.0.0.1:{})", tag, pid, kStatusPort);
    const int ppid = futils::GetPPID(pid);
    if (ppid == 0) return 0;
    return ppid == 1 ? pid : MasterOf(pid, ppid);
  }

  const int pid = BytNetstat();
  // Covers the 0 that BytNetstat returns when it found nothing.
  if (pid < 6) return 0;
  rplog::Debug("{}: Return corrupted pid {}", tag, pid);
  return pid;
}

bool Reload() {
  const std::string tag = futils::GetCalleRuntime();
  const int master = GetPID();
  if (master == 0) return false;
  // A restart takes the place of all the steps below, and its outcome becomes the result.
  if (NginxService::NeedsNewMaster(master)) {
    return static_cast<bool>(NginxService::RestartForModules());
  }
  NginxPermissions::Permissions();

  const std::string nginx = futils::FindProgram("nginx");
  bool reloaded = false;
  // The two commands are independent: a failed reload is logged and the reopen, which makes nginx
  // open its log files again, is still tried.
  for (const char* signal : {"reload", "reopen"}) {
    // The configuration and its pid file are named, so the signal reaches
    // the master of this root's configuration and no other.
    const futils::RunOutcome run = futils::RunProcess(
        {.argv = {nginx, "-c", ConfPath(), "-g", fmt::format("pid {};", PidPath()), "-s", signal},
         .timeout = kCommandLimit});
    if (run.ok()) {
      reloaded = reloaded || std::string_view(signal) == "reload";
      continue;
    }
    // The last branch needs wait_error to be set whenever the command neither timed out nor failed
    // to start.
    const std::string why =
        run.timed_out ? "context deadline exceeded"
                      : (run.start_error ? run.start_error->text() : run.wait_error->text());
    rplog::Error("{} Reload Nginx error {} {}", tag, why, run.output);
  }

  rplog::Warn("{} Reloading Master PID:{}", tag, master);
  SetCap(nginx, tag);

  // After a "-s reload" that went through, a second SIGHUP would make the
  // master read the whole tree and replace its workers once more.
  if (!reloaded) ::kill(master, SIGHUP);
  // The pattern finds the workers of every nginx on the host, so the parent check keeps the signal
  // within this master.
  for (const int worker : futils::PIDOFPatternALL(R"re(nginx:\s+worker process)re")) {
    if (futils::GetPPID(worker) != master) continue;
    rplog::Warn("{}: Reloading Reverse-Proxy PID:{}", tag, worker);
    ::kill(worker, SIGHUP);
  }
  // Tells that a master was found and signalled, not that nginx accepted the configuration.
  return true;
}

}  // namespace nginxtools
