/*
 * Rebuilds the configuration of every enabled site inside the live nginx tree, tests the whole
 * once, then stops and starts nginx, or puts the tree back when the test fails. Run takes its
 * safety copy before the clean-up and the builds touch the tree, and publishes its progress at
 * each stage, with 110 for a failed end. The two certificate functions rebuild only the sites tied
 * to one certificate and use neither the run lock nor the safety copy.
 */
#include "daemon/ReconfigureAll/ReconfigureAll.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "control/nginxtools/NginxService/NginxService.h"
#include "control/nginxtools/checkconfig.h"
#include "core/compressor/compressor.h"
#include "core/futils/caller.h"
#include "core/futils/files.h"
#include "core/futils/root.h"
#include "core/futils/text.h"
#include "core/log/log.h"
#include "mainconf/GlobalConfigs/GlobalConfigs.h"
#include "sites/CleanConfs/CleanConfs.h"
#include "sites/DumpInfos/DumpInfos.h"
#include "sites/Params/Params.h"
#include "sites/SitesBuilder/SitesBuilder.h"
#include "stats/HostToID/HostToID.h"
#include "storage/SqliteConns/SqliteConns.h"
#include "storage/notifs/notifs.h"
#include "tls/classcerts/store.h"

namespace ReconfigureAll {

namespace {

namespace fs = std::filesystem;

void Progress(int percent, const std::string& text) {
  notifs::BuildProgress(percent, text, kProgressFile);
}

// The regular files of the tree, relative to it.
std::set<std::string> RegularFiles(const fs::path& tree) {
  std::set<std::string> files;
  std::error_code ec;
  // The error_code forms keep an unreadable tree from throwing: the walk ends and the names found
  // so far are returned.
  for (auto it = fs::recursive_directory_iterator(tree, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so the second test is what keeps a link to a file out of the
    // set.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) {
      files.insert(fs::relative(it->path(), tree, ec).string());
    }
  }
  return files;
}

// A gzip tar of the live tree and the list of its regular files; deleted
// with the object.
class SafetyCopy {
 public:
  futils::Result<> Make() {
    // Set before the steps that can fail, so the destructor also removes an archive that was only
    // partly written.
    archive_ = futils::TempFileName() + ".tar.gz";
    files_ = RegularFiles(tree_);
    return compressor::CompressDirectoyStrip(tree_, archive_, tree_);
  }
  // The tree as it was: the copy extracted over it, then the regular files
  // that the failed rebuild added removed (links and directories of the
  // installation stay).
  futils::Result<> Restore() const {
    // Extraction brings back changed and deleted files but leaves added ones, hence the loop
    // below. If it fails, nothing is deleted.
    if (auto r = compressor::UntarTgz(archive_, tree_); !r) return r;
    for (const auto& file : RegularFiles(tree_)) {
      if (!files_.contains(file)) futils::DeleteFile(tree_ + "/" + file);
    }
    return {};
  }
  ~SafetyCopy() {
    if (!archive_.empty()) futils::DeleteFile(archive_);
  }

 private:
  const std::string tree_ = futils::Root("/etc/nginx");
  std::string archive_;
  std::set<std::string> files_;
};

// Allocated once and never destroyed, so the mutex stays usable while the process runs its static
// destructors.
std::mutex& RunLock() {
  static auto* mu = new std::mutex;
  return *mu;
}

}  // namespace

int CompilingPercent(int k, int n) {
  // For 20 sites, k = 0 gives 2/20 = 10, k = 14 gives 80, and k = 19 would give 105 and is held at
  // 85. `n` must not be 0; Run calls this only from inside its loop over the sites.
  const double p = static_cast<double>(k + 2) / static_cast<double>(n) * 100.0;
  return std::min(85, static_cast<int>(p));
}

void Run() {
  const std::string tag = futils::GetCalleRuntime();
  // Held until Run returns. The safety copy is declared later and so destroyed first, which
  // deletes its archive while the lock is still held.
  std::unique_lock lock(RunLock(), std::try_to_lock);
  if (!lock) {
    rplog::Warn("{} A full reconfiguration is already running: skipped", tag);
    return;
  }
  Progress(10, "{backup_before_build}");
  SafetyCopy copy;
  // Without a copy there is no way back, so the run ends before it changes the tree.
  if (auto r = copy.Make(); !r) {
    rplog::Error("{} {}", tag, r.error().text());
    Progress(110, "{backup} {failed}");
    return;
  }
  Progress(10, "{cleaning}");
  auto db = SqliteConns::NginxConnectRO();
  if (!db) {
    rplog::Error("{} {}", tag, db.error().text());
    Progress(110, "Database Failed");
    return;
  }
  DumpInfos::Run(*db, true);
  const auto enabled = CleanConfs::Run();
  const int n = static_cast<int>(enabled.size());
  // There is no return here: without enabled sites the main configuration is still built and
  // tested, and nginx restarted.
  if (n == 0) Progress(100, "{success}");
  const auto names = HostToID::GetCachedServices();
  int k = 0;
  // The result of a single site is dropped and the loop goes on; the check of the whole tree
  // decides. A site missing from the name cache is built too, only its progress text lacks the
  // name.
  for (const auto id : enabled) {
    const auto name = names.find(id);
    Progress(CompilingPercent(k++, n),
             "{compiling} " + (name == names.end() ? std::string() : name->second));
    (void)SitesBuilder::Run(id, true, true, false);
  }
  const bool built = GlobalConfigs::Build(false);
  Progress(89, "{checking}...");
  // A failed main build skips the nginx check but becomes the same kind of error, so both failures
  // share the restore below.
  auto tested = built ? nginxtools::CheckConfig(futils::Root("/etc/nginx/nginx.conf"))
                      : futils::Result<>(futils::Fail("Building Configuration failed"));
  if (!tested) {
    rplog::Error("{} {}", tag, tested.error().text());
    Progress(110, "{checking} {failed}");
    if (auto r = copy.Restore(); !r) rplog::Error("{} {}", tag, r.error().text());
    return;
  }
  Progress(90, "{stopping}...");
  (void)NginxService::Stop();
  Progress(95, "{starting}...");
  // The new tree has passed its test by now, so a failed start is reported and the tree is not
  // restored.
  if (auto started = NginxService::RunNginx(); !started) {
    notifs::SquidAdminMysql(0, "{start} Reverse-Proxy service {failed}", started.error().text(), "",
                            0);
    Progress(110, "{starting} {failed}");
    return;
  }
  Progress(100, "{starting} {success}");
}

int ReConfigureFromCertificate(const std::string& name) {
  const auto ids = Params::GetAllServices("ssl_certificate", name);
  for (const auto& id : ids) {
    rplog::Debug("Found Service {} for certificate {}", id, name);
    (void)SitesBuilder::Run(futils::StrToInt(id), false, false, false);
  }
  // Counts the sites found, whatever their builds returned.
  return static_cast<int>(ids.size());
}

void ReconfigureFromCertificateID(std::int64_t id) {
  auto cert = classcerts::LoadCertificateFromDB(std::to_string(id), 0);
  if (!cert) {
    // An empty name would rebuild every site stored without a certificate.
    rplog::Error("{} certificate {}: {}", futils::GetCalleRuntime(), id, cert.error().text());
    return;
  }
  for (const auto& site : Params::GetAllServices("ssl_certificate", cert->CertificateName)) {
    (void)SitesBuilder::Run(futils::StrToInt(site), false, false, false);
  }
}

}  // namespace ReconfigureAll
